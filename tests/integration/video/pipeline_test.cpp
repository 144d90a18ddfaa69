// The whole pipeline in one process: the sender on a real Xvfb screen, its
// packets handed straight to the receiver, pictures arriving in the frame
// store. The WebRTC leg is covered by the peer test beside this one.
#include <gtest/gtest.h>

#include <thread>

#include "core/queue.h"
#include "support.h"
#include "video/frame_store.h"
#include "video/receiver.h"
#include "video/sender.h"

#include <X11/Xlib.h>
#include <turbojpeg.h>
#undef Status

namespace korvel {
namespace {

// Channel values of one decoded pixel; a pixel that could not be decoded stays at zero in every
// channel.
struct Pixel {
  int r = 0, g = 0, b = 0;
};

// Decodes the whole JPEG to packed RGB with TurboJPEG and returns its centre pixel. If the header
// or the decode fails, the zero pixel comes back, which never matches the colours this test
// paints.
Pixel centrePixel(std::span<const std::uint8_t> jpeg) {
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  Pixel p;
  if (tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &w, &h, &sub, &cs) == 0) {
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
    if (tjDecompress2(tj, jpeg.data(), jpeg.size(), rgb.data(), w, 0, h, TJPF_RGB, 0) == 0) {
      // The offset is (row h/2 times width plus column w/2) times three bytes. For a 640x360 frame
      // that is (180*640 + 320)*3 = 346560.
      const std::uint8_t* c = rgb.data() + (static_cast<std::size_t>(h / 2) * w + w / 2) * 3;
      p = {c[0], c[1], c[2]};
    }
  }
  // The handle is freed on the success path and on both failure paths.
  tjDestroy(tj);
  return p;
}

class Pipeline : public ::testing::TestWithParam<const char*> {
 protected:
  // Each test gets its own X server. DISPLAY points at it so the sender, created later in the test
  // body, captures that screen, and painter_ is a second connection used only for drawing.
  void SetUp() override {
    auto x = testing::Xvfb::start(1280, 720);
    ASSERT_TRUE(x) << x.error().text();
    xvfb_ = std::move(*x);
    env_ = std::make_unique<testing::ScopedEnv>("DISPLAY", xvfb_->display().c_str());
    painter_ = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_NE(painter_, nullptr);
  }
  // TearDown runs before the members are destroyed, so the drawing connection closes while xvfb_
  // is still alive.
  void TearDown() override {
    if (painter_ != nullptr) XCloseDisplay(painter_);
  }
  // Paints the whole 1280x720 root window with one pixel value. The test reads it as 0xRRGGBB,
  // e.g. 0xC02040 gives r=0xC0, g=0x20, b=0x40. XSync waits until the server has drawn, so later
  // captures see the colour.
  void fill(unsigned long rgb) {
    GC gc = XCreateGC(painter_, DefaultRootWindow(painter_), 0, nullptr);
    XSetForeground(painter_, gc, rgb);
    XFillRectangle(painter_, DefaultRootWindow(painter_), gc, 0, 0, 1280, 720);
    XFreeGC(painter_, gc);
    XSync(painter_, False);
  }

  std::unique_ptr<testing::Xvfb> xvfb_;
  std::unique_ptr<testing::ScopedEnv> env_;
  Display* painter_ = nullptr;
};

TEST_P(Pipeline, ScreenReachesTheFrameStore) {
  const std::string codec = GetParam();
  // The screen is painted before the sender starts, so the first frames already carry this colour.
  fill(0xC02040);
  // The queue is the only path from sender to receiver. The sink ignores what tryPush returns and
  // always reports success.
  Queue<RTPPacket> wire(4096);
  // The 640 is the width the frame store must report later. The height follows from the 1280x720
  // screen: 640*720/1280 = 360.
  auto sender = NewRTPVideoSender(discardLogger(), [&](const RTPPacket& p) {
    wire.tryPush(p);
    return okStatus();
  }, 0, 15, 85, 640, codec, "");
  ASSERT_EQ(sender->Codec(), codec);
  auto store = NewFrameStore();
  RTPJPEGReceiver receiver(discardLogger(), store);

  std::stop_source stop;
  std::thread tx([&] { sender->Run(stop.get_token()); });
  std::thread rx([&] {
    // The receiver pulls packets through this callback. pop waits on the stop token, and an empty
    // result is reported as a Closed error so the receiver can finish.
    receiver.Run(stop.get_token(), [&](std::stop_token st) -> Result<RTPPacket> {
      auto p = wire.pop(st);
      if (!p) return Error("closed", ErrorKind::Closed);
      return std::move(*p);
    });
  });

  // The store holds a match once the centre pixel of its latest JPEG is within 11 of each wanted
  // channel, which leaves room for lossy colour error. Version 0 means no frame has arrived yet.
  auto colourArrived = [&](Pixel want) {
    return testing::waitFor([&] {
      const auto snap = store->Snapshot();
      if (snap.version == 0) return false;
      const Pixel p = centrePixel(snap.bytes());
      return std::abs(p.r - want.r) < 12 && std::abs(p.g - want.g) < 12 && std::abs(p.b - want.b) < 12;
    }, std::chrono::seconds(60));
  };
  EXPECT_TRUE(colourArrived({0xC0, 0x20, 0x40}));
  // Repainting mid-stream checks that new frames keep arriving, not just the first one.
  fill(0x30A0E0);
  EXPECT_TRUE(colourArrived({0x30, 0xA0, 0xE0}));
  const auto snap = store->Snapshot();
  EXPECT_EQ(snap.width, 640);
  EXPECT_EQ(snap.height, 360);
  EXPECT_EQ(receiver.mode(), codec);

  // A new size mid-stream (VP8 restarts its encoder for it).
  sender->SetParams(0, 0, 320);
  EXPECT_TRUE(testing::waitFor([&] { return store->Snapshot().width == 320; }, std::chrono::seconds(60)));
  EXPECT_EQ(store->Snapshot().height, 180);

  // Both steps are needed before joining. The stop request ends the sender's Run, and closing the
  // queue wakes the receiver's pending pop.
  stop.request_stop();
  wire.close();
  tx.join();
  rx.join();
}

INSTANTIATE_TEST_SUITE_P(Codecs, Pipeline, ::testing::Values("jpeg", "vp8"));

}  // namespace
}  // namespace korvel

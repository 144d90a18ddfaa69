/*
 * Tests the RTP video sender through a recording packet writer: parameter clamping, codec choice
 * from argument and environment, ffmpeg path lookup, how JPEG and VP8 frames are cut into packets,
 * and how sequence and timestamp counters advance and wrap. Most tests set the counters with
 * setRTPCounters, send one frame without any screen, then check the packets and the counters. The
 * SenderOnScreen tests start a private Xvfb and point DISPLAY at it before building a sender. They
 * then drive captureAndSendFrameRTP directly, or Run on a worker thread stopped through a
 * stop_source.
 */
#include "video/sender.h"

#include <gtest/gtest.h>


#include <numeric>

#include "support.h"
#include "test_util.h"
#include "rtc/track.h"
#include "video/imaging.h"

namespace korvel {
namespace {

// Collects what the sender writes; can be told to fail the n-th write.
struct PacketSink {
  // Only successful writes are stored, so packets.size() shows how far a frame got before a
  // failure.
  std::vector<RTPPacket> packets;
  int failAt = -1;  // index of the write that fails, -1 for none
  int writes = 0;

  // The lambda captures this, so the sink must outlive every sender built from the writer.
  RTPPacketWriter writer() {
    return [this](const RTPPacket& p) -> Status {
      // writes counts every attempt, failed ones included, so failAt = 1 fails only the second
      // write and every later write succeeds again.
      if (writes++ == failAt) return Error("write failed");
      packets.push_back(p);
      return okStatus();
    };
  }
};

std::unique_ptr<RTPVideoSender> jpegSender(PacketSink& sink, int fps = 15, int maxWidth = 1920, int displayID = 0) {
  return NewRTPVideoSender(discardLogger(), sink.writer(), displayID, fps, 80, maxWidth, "jpeg", "");
}

// Elements are uint8_t, so the values count up from 0 and wrap after 255; each byte equals its
// index mod 256, which makes shifted or reordered payloads fail the comparisons.
std::vector<std::uint8_t> bytes(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  std::iota(b.begin(), b.end(), 0);
  return b;
}

TEST(RTPVideoSender, ConstructionClampsParameters) {
  struct Case {
    int fps, quality, maxWidth;
    StreamParams want;
  };
  // Each row shows one clamp: fps into 1..60, quality into 10..95, maxWidth into 320..8192. For
  // example, fps -3 becomes 1, maxWidth 10000 becomes 8192, and in-range values pass unchanged.
  const Case cases[] = {
      {0, 5, 100, {1, 10, 320}},
      {-3, 100, 10000, {1, 95, 8192}},
      {100, 50, 1280, {60, 50, 1280}},
      {15, 88, 2560, {15, 88, 2560}},
  };
  for (const auto& c : cases) {
    PacketSink sink;
    auto s = NewRTPVideoSender(discardLogger(), sink.writer(), 0, c.fps, c.quality, c.maxWidth, "jpeg", "");
    const auto p = s->Params();
    EXPECT_EQ(p.fps, c.want.fps) << c.fps;
    EXPECT_EQ(p.quality, c.want.quality) << c.quality;
    EXPECT_EQ(p.maxWidth, c.want.maxWidth) << c.maxWidth;
  }
}

TEST(RTPVideoSender, SetParamsChangesOnlyPositiveValues) {
  PacketSink sink;
  auto s = NewRTPVideoSender(discardLogger(), sink.writer(), 0, 15, 80, 1280, "jpeg", "");
  // Zero or negative means keep the current value, decided for each of the three parameters
  // separately.
  s->SetParams(0, 0, 0);
  EXPECT_EQ(s->Params().fps, 15);
  EXPECT_EQ(s->Params().quality, 80);
  EXPECT_EQ(s->Params().maxWidth, 1280);
  s->SetParams(30, 0, -1);
  EXPECT_EQ(s->Params().fps, 30);
  EXPECT_EQ(s->Params().quality, 80);
  EXPECT_EQ(s->Params().maxWidth, 1280);
  // Positive values go through the same clamps as construction: 120 to 60, 3 to 10, 20000 to 8192.
  s->SetParams(120, 3, 20000);
  EXPECT_EQ(s->Params().fps, 60);
  EXPECT_EQ(s->Params().quality, 10);
  EXPECT_EQ(s->Params().maxWidth, 8192);
}

TEST(RTPVideoSender, CodecChoice) {
  struct Case {
    const char* arg;
    const char* env;
    const char* want;
  };
  // A non-blank argument wins over KORVEL_VIDEO_CODEC ("jpeg" with env "vp8" gives jpeg). The
  // environment value is trimmed and compared case-insensitively. Anything other than jpeg,
  // including h264, mjpeg, blank and unset, yields vp8.
  const Case cases[] = {
      {" VP8 ", nullptr, "vp8"}, {"h264", nullptr, "vp8"},  {"", "JPEG", "jpeg"},   {"", " Jpeg ", "jpeg"},
      {"", nullptr, "vp8"},      {"", "mjpeg", "vp8"},      {"jpeg", "vp8", "jpeg"}, {" ", "", "vp8"},
  };
  for (const auto& c : cases) {
    // A nullptr value leaves the variable unset for this case.
    testing::ScopedEnv env("KORVEL_VIDEO_CODEC", c.env);
    PacketSink sink;
    testing::CapturedLog log;
    auto s = NewRTPVideoSender(log.logger, sink.writer(), 0, 15, 80, 1280, c.arg, "/usr/bin/ffmpeg");
    EXPECT_EQ(s->Codec(), c.want) << "arg " << c.arg << " env " << (c.env ? c.env : "unset");
    // The init line reports the chosen codec and the ffmpeg path exactly as it was passed.
    EXPECT_TRUE(log.contains("msg=\"video sender initialized\" codec_mode=" + std::string(c.want) +
                             " ffmpeg=/usr/bin/ffmpeg"))
        << log.all();
  }
}

TEST(RTPVideoSender, NilTrackAborts) {
  // Both constructor forms, plain writer and track pointer, abort with the same message when given
  // an empty target.
  EXPECT_DEATH(NewRTPVideoSender(discardLogger(), RTPPacketWriter{}, 0, 15, 80, 1280, "jpeg", ""),
               "RTPVideoSender: nil track");
  EXPECT_DEATH(NewRTPVideoSender(discardLogger(), std::shared_ptr<VideoTrack>{}, 0, 15, 80, 1280, "jpeg", ""),
               "RTPVideoSender: nil track");
}

TEST(ResolveFFmpegPath, EnvironmentFirstThenSearch) {
  testing::TempDir dir;
  const std::string fake = dir.file("my-ffmpeg");
  testing::writeFile(fake, "");
  {
    // The environment path is trimmed before use: padded with spaces it still resolves to the
    // existing file, and no warning is logged.
    testing::ScopedEnv env("KORVEL_FFMPEG_PATH", (" " + fake + " ").c_str());
    testing::CapturedLog log;
    EXPECT_EQ(resolveFFmpegPath(log.logger.get()), fake);
    EXPECT_FALSE(log.contains("does not exist"));
  }
  {
    const std::string missing = dir.file("missing");
    // A path that does not exist is logged as a warning, and the lookup falls through to
    // searching, which must find some ffmpeg other than the bad path.
    testing::ScopedEnv env("KORVEL_FFMPEG_PATH", missing.c_str());
    testing::CapturedLog log;
    const std::string found = resolveFFmpegPath(log.logger.get());
    EXPECT_NE(found, missing);
    EXPECT_NE(found.find("ffmpeg"), std::string::npos);
    EXPECT_TRUE(log.contains("level=WARN msg=\"KORVEL_FFMPEG_PATH does not exist\" path=" + missing)) << log.all();
    EXPECT_NE(resolveFFmpegPath(nullptr), "");  // no logger: nothing logged, still searched
  }
  {
    // Not on PATH: the fixed places are tried.
    testing::ScopedEnv env("KORVEL_FFMPEG_PATH", nullptr);
    // PATH holds only the temp dir, whose file is named my-ffmpeg rather than ffmpeg, so the PATH
    // search finds nothing.
    testing::ScopedEnv path("PATH", dir.path().c_str());
    EXPECT_EQ(resolveFFmpegPath(nullptr), "/usr/bin/ffmpeg");
  }
}

TEST(RTPVideoSender, JPEGFrameBecomesPacketsOfTheTable) {
  PacketSink sink;
  auto s = jpegSender(sink, 15);
  // Sequence 1000, timestamp 5000; each frame uses the current values and then advances them.
  s->setRTPCounters(1000, 5000);
  const auto jpeg = bytes(2500);
  ASSERT_TRUE(s->sendFrameRTP(jpeg));
  ASSERT_EQ(sink.packets.size(), 3u);
  // Payloads are cut at 1200 bytes: 2500 = 1200 + 1200 + 100. All packets of a frame share one
  // timestamp, and only the last carries the marker.
  const std::size_t sizes[] = {1200, 1200, 100};
  std::vector<std::uint8_t> joined;
  for (int i = 0; i < 3; ++i) {
    const auto& p = sink.packets[i];
    EXPECT_EQ(p.Payload.size(), sizes[i]);
    EXPECT_EQ(p.SequenceNumber, 1000 + i);
    EXPECT_EQ(p.Timestamp, 5000u);
    EXPECT_EQ(p.Marker, i == 2);
    EXPECT_EQ(p.PayloadType, 96);
    joined.insert(joined.end(), p.Payload.begin(), p.Payload.end());
  }
  EXPECT_EQ(joined, jpeg);  // no payload header, nothing added
  EXPECT_EQ(s->nextSequence(), 1003);
  // The timestamp steps by 90000 / fps per frame: 5000 + 90000 / 15 = 11000.
  EXPECT_EQ(s->nextTimestamp(), 11000u);

  // Only fps changes, so the step becomes 90000 / 60 = 1500, taking 11000 to 12500.
  s->SetParams(60, 0, 0);
  // A frame of exactly 1200 bytes fits one packet, which is both first and last and so carries the
  // marker.
  ASSERT_TRUE(s->sendFrameRTP(bytes(1200)));
  ASSERT_EQ(sink.packets.size(), 4u);
  EXPECT_EQ(sink.packets[3].SequenceNumber, 1003);
  EXPECT_EQ(sink.packets[3].Timestamp, 11000u);
  EXPECT_TRUE(sink.packets[3].Marker);
  EXPECT_EQ(s->nextTimestamp(), 12500u);

  ASSERT_TRUE(s->sendFrameRTP({}));  // empty: nothing sent, nothing changed
  EXPECT_EQ(sink.packets.size(), 4u);
  EXPECT_EQ(s->nextSequence(), 1004);
}

TEST(RTPVideoSender, CountersWrapAround) {
  PacketSink sink;
  auto s = jpegSender(sink, 30);
  // Sequence numbers are 16-bit and timestamps 32-bit, both wrapping modulo their size; at 30 fps
  // the step is 3000.
  s->setRTPCounters(65535, 0xFFFFFFFFu - 1000);
  ASSERT_TRUE(s->sendFrameRTP(bytes(2000)));
  ASSERT_EQ(sink.packets.size(), 2u);
  EXPECT_EQ(sink.packets[0].SequenceNumber, 65535);
  EXPECT_EQ(sink.packets[1].SequenceNumber, 0);
  EXPECT_EQ(s->nextSequence(), 1);
  EXPECT_EQ(s->nextTimestamp(), 1999u);  // 2^32 - 1001 + 3000
}

TEST(RTPVideoSender, WriteErrorStopsTheFrameAndKeepsCounters) {
  PacketSink sink;
  // The second write fails. A third is never attempted, since it would succeed and show up in
  // packets.
  sink.failAt = 1;
  auto s = jpegSender(sink, 15);
  s->setRTPCounters(10, 20);
  auto st = s->sendFrameRTP(bytes(3000));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "write failed");
  EXPECT_EQ(sink.packets.size(), 1u);
  // Counters move only after a whole frame goes out, so even the packet that was written leaves
  // them at 10 and 20, and a resend reuses the same numbers.
  EXPECT_EQ(s->nextSequence(), 10);
  EXPECT_EQ(s->nextTimestamp(), 20u);
}

TEST(RTPVideoSender, VP8FrameGetsDescriptors) {
  PacketSink sink;
  auto s = jpegSender(sink, 15);
  s->setRTPCounters(7, 100);
  const auto frame = bytes(2500);
  // Each payload starts with a one-byte VP8 descriptor, so 1199 frame bytes fit per packet: 1199 +
  // 1199 + 102 = 2500, giving sizes 1200, 1200, 103.
  ASSERT_TRUE(s->sendVP8FrameRTP(frame, 15));
  ASSERT_EQ(sink.packets.size(), 3u);
  const std::size_t sizes[] = {1200, 1200, 103};
  // 0x10 sets the start-of-partition bit on the first packet only; the later packets continue
  // partition 0.
  const std::uint8_t descriptors[] = {0x10, 0x00, 0x00};
  std::vector<std::uint8_t> joined;
  for (int i = 0; i < 3; ++i) {
    const auto& p = sink.packets[i];
    EXPECT_EQ(p.Payload.size(), sizes[i]);
    EXPECT_EQ(p.Payload[0], descriptors[i]);
    EXPECT_EQ(p.SequenceNumber, 7 + i);
    EXPECT_EQ(p.Timestamp, 100u);
    EXPECT_EQ(p.Marker, i == 2);
    // Skipping the descriptor byte leaves only frame bytes, which must join back to the input.
    joined.insert(joined.end(), p.Payload.begin() + 1, p.Payload.end());
  }
  EXPECT_EQ(joined, frame);
  EXPECT_EQ(s->nextSequence(), 10);
  // 100 + 90000 / 15 = 6100, the same step JPEG frames take.
  EXPECT_EQ(s->nextTimestamp(), 6100u);
}

// The screen as the sender sees it: a private Xvfb with DISPLAY set.
class SenderOnScreen : public ::testing::Test {
 protected:
  // DISPLAY is set only after the server is up, so senders built afterwards capture from it.
  void start(int w, int h) {
    auto x = testing::Xvfb::start(w, h);
    ASSERT_TRUE(x) << x.error().text();
    xvfb_ = std::move(*x);
    env_ = std::make_unique<testing::ScopedEnv>("DISPLAY", xvfb_->display().c_str());
  }
  // The frames the sink holds, as whole JPEG files.
  static std::vector<std::vector<std::uint8_t>> frames(const PacketSink& sink) {
    // Starts with one open buffer; a marker closes the current frame and opens the next. The final
    // pop_back drops the buffer left open after the last marker, along with any trailing packets
    // that never got one. An empty sink therefore gives no frames.
    std::vector<std::vector<std::uint8_t>> out(1);
    for (const auto& p : sink.packets) {
      out.back().insert(out.back().end(), p.Payload.begin(), p.Payload.end());
      if (p.Marker) out.emplace_back();
    }
    out.pop_back();
    return out;
  }
  // Declared before env_, so on teardown env_ is destroyed first, ending the DISPLAY override
  // before the server goes away.
  std::unique_ptr<testing::Xvfb> xvfb_;
  std::unique_ptr<testing::ScopedEnv> env_;
};

TEST_F(SenderOnScreen, FrameSizeFollowsMaxWidth) {
  start(1920, 1080);
  struct Case {
    int maxWidth, displayID, wantW, wantH;
  };
  // On a 1920x1080 screen the width is capped at maxWidth with the height scaled by the same
  // ratio, and the frame is never upscaled (2560 gives 1920). displayID 3 or -1 still captures
  // this screen. For 333: 1080 * 333 / 1920 = 187.3, so 187.
  const Case cases[] = {{1280, 0, 1280, 720}, {2560, 0, 1920, 1080}, {1920, 3, 1920, 1080}, {333, -1, 333, 187}};
  for (const auto& c : cases) {
    PacketSink sink;
    auto s = jpegSender(sink, 15, c.maxWidth, c.displayID);
    ASSERT_TRUE(s->captureAndSendFrameRTP());
    auto f = frames(sink);
    ASSERT_EQ(f.size(), 1u);
    // A whole JPEG starts with FF D8 and ends with FF D9, so these checks show the frame arrived
    // complete and in order.
    EXPECT_EQ(f[0][0], 0xFF);
    EXPECT_EQ(f[0][1], 0xD8);
    EXPECT_EQ(f[0][f[0].size() - 2], 0xFF);
    EXPECT_EQ(f[0].back(), 0xD9);
    auto size = jpegImageSize(f[0]);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, c.wantW) << c.maxWidth;
    EXPECT_EQ(size->height, c.wantH) << c.maxWidth;
    // The packet count is the ceiling of frame size over 1200; for example, 2401 bytes need 3
    // packets.
    EXPECT_EQ(sink.packets.size(), (f[0].size() + 1199) / 1200);
  }
}

TEST(RTPVideoSenderNoScreen, NoDisplayMeansNoFrameAndNoError) {
  // With DISPLAY unset the capture is skipped and the call still reports success.
  testing::ScopedEnv env("DISPLAY", nullptr);
  PacketSink sink;
  auto s = jpegSender(sink);
  EXPECT_TRUE(s->captureAndSendFrameRTP());
  EXPECT_TRUE(sink.packets.empty());
}

TEST_F(SenderOnScreen, RunKeepsThePaceAndStops) {
  start(640, 480);
  PacketSink sink;
  std::mutex mu;
  int frames = 0;
  auto s = NewRTPVideoSender(discardLogger(),
                             [&](const RTPPacket& p) {
                               // The writer runs on Run's thread, so the count is guarded by mu
                               // and read under the same lock in waitFor.
                               std::lock_guard lock(mu);
                               if (p.Marker) ++frames;
                               return okStatus();
                             },
                             0, 20, 80, 1280, "jpeg", "");
  std::stop_source stop;
  std::thread t([&] { s->Run(stop.get_token()); });
  EXPECT_TRUE(testing::waitFor([&] {
    std::lock_guard lock(mu);
    return frames >= 5;
  }));
  stop.request_stop();
  // join returns only once Run has seen the stop request and returned.
  t.join();
}

TEST_F(SenderOnScreen, VP8ModeStreamsAndFallsBackWhenFFmpegFails) {
  start(640, 480);
  {
    std::mutex mu;
    std::vector<RTPPacket> got;
    auto s = NewRTPVideoSender(discardLogger(),
                               [&](const RTPPacket& p) {
                                 std::lock_guard lock(mu);
                                 got.push_back(p);
                                 return okStatus();
                               },
                               0, 15, 80, 1280, "vp8", "");
    ASSERT_EQ(s->Codec(), "vp8");
    std::stop_source stop;
    std::thread t([&] { s->Run(stop.get_token()); });
    EXPECT_TRUE(testing::waitFor([&] {
      std::lock_guard lock(mu);
      int markers = 0;
      for (const auto& p : got) markers += p.Marker ? 1 : 0;
      return markers >= 3;
    }, std::chrono::seconds(60)));
    stop.request_stop();
    t.join();
    std::lock_guard lock(mu);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].Payload[0], 0x10);  // the first frame starts its partition
    // Codec still reads vp8 after streaming, so no fallback happened.
    EXPECT_EQ(s->Codec(), "vp8");
  }
  {
    // A program that is no ffmpeg: the encoder cannot start, the sender
    // switches to JPEG for good and keeps streaming.
    testing::CapturedLog log;
    std::mutex mu;
    std::vector<RTPPacket> got;
    auto s = NewRTPVideoSender(log.logger,
                               [&](const RTPPacket& p) {
                                 std::lock_guard lock(mu);
                                 got.push_back(p);
                                 return okStatus();
                               },
                               0, 15, 80, 1280, "vp8", "/bin/true");
    std::stop_source stop;
    std::thread t([&] { s->Run(stop.get_token()); });
    EXPECT_TRUE(testing::waitFor([&] {
      std::lock_guard lock(mu);
      return !got.empty() && got.back().Marker;
    }, std::chrono::seconds(60)));
    stop.request_stop();
    t.join();
    EXPECT_EQ(s->Codec(), "jpeg");
    // Both the fallback notice and the ffmpeg start failure are logged.
    EXPECT_TRUE(log.contains("failed to initialize vp8 encoder, fallback to legacy jpeg")) << log.all();
    EXPECT_TRUE(log.contains("ffmpeg failed to start vp8 stream")) << log.all();
    std::lock_guard lock(mu);
    // The very first packet is already JPEG, so no VP8 packets went out before the fallback.
    EXPECT_EQ(got[0].Payload[0], 0xFF);
    EXPECT_EQ(got[0].Payload[1], 0xD8);
  }
}

}  // namespace
}  // namespace korvel

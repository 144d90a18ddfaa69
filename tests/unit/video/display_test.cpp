/*
 * Tests for display enumeration and screen capture, run against a private Xvfb server. The fixture
 * starts the server and points DISPLAY at it, so the code under test connects there. It also keeps
 * a second Xlib connection that paints known colours on the root window or defines RandR monitors.
 * Each test then compares display counts, bounds and captured pixels with what was painted or
 * defined. startServer must run first in every fixture test, because painter_ stays null until
 * then.
 */
#include "video/display.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cstdlib>
#include <memory>

#include "support.h"

namespace korvel {
namespace {

struct Colour {
  std::uint8_t r, g, b;
};

// A private X server with DISPLAY pointing at it, and a second client that
// draws on its root window.
class XvfbDisplay : public ::testing::Test {
 protected:
  // DISPLAY is set before painter_ is opened, and both use the server's own display string. Only
  // the 16-bit test overrides the default depth of 24.
  void startServer(int width, int height, int depth = 24) {
    auto x = testing::Xvfb::start(width, height, depth);
    ASSERT_TRUE(x) << x.error().text();
    xvfb_ = std::move(*x);
    // env_ keeps DISPLAY set for the fixture's lifetime. It is declared after xvfb_, so it is
    // destroyed before the server.
    env_ = std::make_unique<testing::ScopedEnv>("DISPLAY", xvfb_->display().c_str());
    painter_ = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_NE(painter_, nullptr);
  }
  // painter_ is already null when a test closed it itself, as the lost-server test does.
  void TearDown() override {
    if (painter_ != nullptr) XCloseDisplay(painter_);
  }

  // Paints r on the root window in colour c, converted into a pixel value for the default visual's
  // channel masks. It then waits with XSync, so a capturer on its own connection sees the paint.
  void fill(const Rect& r, Colour c) {
    const int screen = DefaultScreen(painter_);
    Visual* visual = DefaultVisual(painter_, screen);
    // Scales an 8-bit value into the channel given by mask, rounding to nearest. The loop finds
    // the mask's lowest set bit, so mask must be nonzero, and max is the channel's top value. For
    // a red mask 0xFF0000, shift is 16 and max is 255, so v comes back unchanged. For a 5-bit mask
    // 0xF800 and v = 255, (255*31+127)/255 = 31, which is then shifted left by 11.
    auto part = [](unsigned long mask, std::uint8_t v) {
      int shift = 0;
      while (((mask >> shift) & 1) == 0) ++shift;
      const unsigned long max = mask >> shift;
      return ((static_cast<unsigned long>(v) * max + 127) / 255) << shift;
    };
    const unsigned long pixel =
        part(visual->red_mask, c.r) | part(visual->green_mask, c.g) | part(visual->blue_mask, c.b);
    GC gc = XCreateGC(painter_, DefaultRootWindow(painter_), 0, nullptr);
    XSetForeground(painter_, gc, pixel);
    XFillRectangle(painter_, DefaultRootWindow(painter_), gc, r.x, r.y, static_cast<unsigned>(r.width),
                   static_cast<unsigned>(r.height));
    XFreeGC(painter_, gc);
    XSync(painter_, False);
  }

  // Reads the RGBA pixel at x, y from rows of width*4 bytes. Alpha must be 0xFF whatever the
  // tolerance.
  static void expectPixel(const RGBAImage& img, int x, int y, Colour c, int tolerance = 0) {
    const std::uint8_t* p = img.pixels.data() + (static_cast<std::size_t>(y) * img.width + x) * 4;
    EXPECT_NEAR(p[0], c.r, tolerance) << "red at " << x << "," << y;
    EXPECT_NEAR(p[1], c.g, tolerance) << "green at " << x << "," << y;
    EXPECT_NEAR(p[2], c.b, tolerance) << "blue at " << x << "," << y;
    EXPECT_EQ(p[3], 0xFF) << "alpha at " << x << "," << y;
  }

  std::unique_ptr<testing::Xvfb> xvfb_;
  std::unique_ptr<testing::ScopedEnv> env_;
  Display* painter_ = nullptr;
};

// Covers three ways to have no server: DISPLAY unset (nullptr, reported as unset), empty, or
// naming a display nothing listens on. Each must give zero displays and failed lookups and opens.
TEST(Displays, NoXServerMeansNoDisplays) {
  for (const char* value : {static_cast<const char*>(nullptr), "", ":4093"}) {
    testing::ScopedEnv env("DISPLAY", value);
    EXPECT_EQ(NumActiveDisplays(), 0) << (value ? value : "unset");
    EXPECT_FALSE(GetDisplayBounds(0));
    EXPECT_FALSE(ScreenCapturer::open());
  }
}

// A plain Xvfb screen counts as one display at the origin with the screen's size. Indexes 1 and -1
// are out of range.
TEST_F(XvfbDisplay, CountAndBoundsOfOneScreen) {
  startServer(1920, 1080);
  EXPECT_EQ(NumActiveDisplays(), 1);
  auto b = GetDisplayBounds(0);
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->x, 0);
  EXPECT_EQ(b->y, 0);
  EXPECT_EQ(b->width, 1920);
  EXPECT_EQ(b->height, 1080);
  EXPECT_FALSE(GetDisplayBounds(1));
  EXPECT_FALSE(GetDisplayBounds(-1));
}

// The code under test must list RandR monitors as displays, so the count becomes 3. Their order is
// not assumed; the loop only requires that exactly one index reports the right half, 800,0
// 800x600.
TEST_F(XvfbDisplay, MonitorsDefinedThroughRandR) {
  startServer(1600, 600);
  // Two more monitors beside the output's own one, as a split screen reports itself.
  const Window root = DefaultRootWindow(painter_);
  const char* names[] = {"LEFT", "RIGHT"};
  for (int i = 0; i < 2; ++i) {
    // Each monitor is allocated with zero outputs, filled in and set on the root window. mwidth
    // and mheight are its physical size in millimetres.
    XRRMonitorInfo* m = XRRAllocateMonitor(painter_, 0);
    m->name = XInternAtom(painter_, names[i], False);
    m->x = i * 800;
    m->y = 0;
    m->width = 800;
    m->height = 600;
    m->mwidth = 200;
    m->mheight = 150;
    XRRSetMonitor(painter_, root, m);
    XRRFreeMonitors(m);
  }
  // XSync makes the server apply both monitors before the code under test queries it over its own
  // connection.
  XSync(painter_, False);

  ASSERT_EQ(NumActiveDisplays(), 3);
  int rightHalves = 0;
  for (int i = 0; i < 3; ++i) {
    auto b = GetDisplayBounds(i);
    ASSERT_TRUE(b) << b.error().text();
    if (b->x == 800 && b->y == 0 && b->width == 800 && b->height == 600) ++rightHalves;
  }
  EXPECT_EQ(rightHalves, 1);
  EXPECT_FALSE(GetDisplayBounds(3));
}

// All rectangles are painted over a black background, so each edge can be checked against black.
// The red one covers x 10..109 and y 20..69, so 109,69 is red and 110,69 is black. The last
// rectangle reaches the bottom-right corner, 639,479.
TEST_F(XvfbDisplay, CaptureReadsBackWhatWasDrawn) {
  startServer(640, 480);
  fill({0, 0, 640, 480}, {0, 0, 0});
  fill({10, 20, 100, 50}, {255, 0, 0});
  fill({200, 100, 30, 30}, {0, 255, 0});
  fill({600, 440, 40, 40}, {0x12, 0x34, 0xFE});

  auto cap = ScreenCapturer::open();
  ASSERT_TRUE(cap) << cap.error().text();
  // A 24-bit Xvfb screen is expected to take the shared-memory path.
  EXPECT_TRUE((*cap)->usesSharedMemory());
  auto img = (*cap)->capture({0, 0, 640, 480});
  ASSERT_TRUE(img) << img.error().text();
  ASSERT_EQ(img->width, 640);
  ASSERT_EQ(img->height, 480);
  ASSERT_EQ(img->pixels.size(), 640u * 480u * 4u);
  expectPixel(*img, 10, 20, {255, 0, 0});
  expectPixel(*img, 109, 69, {255, 0, 0});
  expectPixel(*img, 110, 69, {0, 0, 0});
  expectPixel(*img, 215, 115, {0, 255, 0});
  expectPixel(*img, 639, 479, {0x12, 0x34, 0xFE});
  expectPixel(*img, 5, 5, {0, 0, 0});

  // A rectangle away from the origin lands at 0,0 of the image; a new size
  // after a capture of another size works too.
  auto part = (*cap)->capture({200, 100, 30, 30});
  ASSERT_TRUE(part) << part.error().text();
  ASSERT_EQ(part->width, 30);
  expectPixel(*part, 0, 0, {0, 255, 0});
  expectPixel(*part, 29, 29, {0, 255, 0});

  // The screen changes between captures of the same size.
  fill({10, 20, 100, 50}, {0, 0, 255});
  auto again = (*cap)->capture({0, 0, 640, 480});
  ASSERT_TRUE(again);
  expectPixel(*again, 50, 40, {0, 0, 255});

  // The BGRX view holds the raw server bytes, so the colour 0x12,0x34,0xFE appears as blue, green,
  // red.
  auto view = (*cap)->captureBGRX({600, 440, 40, 40});
  ASSERT_TRUE(view);
  EXPECT_EQ(view->data[0], 0xFE);
  EXPECT_EQ(view->data[1], 0x34);
  EXPECT_EQ(view->data[2], 0x12);
}

// Four rectangles are rejected: zero width, negative height, one past the right edge (300+100 >
// 320) and one a pixel wider than the screen. The exact screen size still works afterwards, so
// these failures leave the capturer usable.
TEST_F(XvfbDisplay, BadRectanglesAreErrors) {
  startServer(320, 240);
  auto cap = ScreenCapturer::open();
  ASSERT_TRUE(cap) << cap.error().text();
  for (Rect r : {Rect{0, 0, 0, 10}, Rect{0, 0, 10, -1}, Rect{300, 0, 100, 10}, Rect{0, 0, 321, 240}}) {
    EXPECT_FALSE((*cap)->capture(r)) << r.x << "," << r.y << " " << r.width << "x" << r.height;
  }
  EXPECT_TRUE((*cap)->capture({0, 0, 320, 240}));
}

// On a 16-bit screen each channel keeps only 5 or 6 bits, so pure red and blue come back only
// within a tolerance of 8.
TEST_F(XvfbDisplay, SixteenBitScreenIsConverted) {
  startServer(64, 64, 16);
  fill({0, 0, 64, 64}, {255, 0, 0});
  fill({32, 32, 32, 32}, {0, 0, 255});
  auto cap = ScreenCapturer::open();
  ASSERT_TRUE(cap) << cap.error().text();
  auto img = (*cap)->capture({0, 0, 64, 64});
  ASSERT_TRUE(img) << img.error().text();
  expectPixel(*img, 1, 1, {255, 0, 0}, 8);
  expectPixel(*img, 40, 40, {0, 0, 255}, 8);
}

// Closing the painter and destroying xvfb_ removes the server while a capturer is still open. The
// test process must survive this, and capture, alive and the display count must all report the
// loss.
TEST_F(XvfbDisplay, LostServerGivesErrorsNotAnExit) {
  startServer(320, 240);
  auto cap = ScreenCapturer::open();
  ASSERT_TRUE(cap) << cap.error().text();
  ASSERT_EQ(NumActiveDisplays(), 1);
  XCloseDisplay(painter_);
  painter_ = nullptr;
  xvfb_.reset();
  EXPECT_FALSE((*cap)->capture({0, 0, 320, 240}));
  EXPECT_FALSE((*cap)->alive());
  EXPECT_EQ(NumActiveDisplays(), 0);
}

}  // namespace
}  // namespace korvel

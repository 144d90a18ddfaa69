/*
 * Tests the pixel arithmetic in the input code. displayPixel turns a normalised position into a
 * pixel inside one display, and displayUnion finds the bounding box of all displays. mapToScreen
 * scales a point from the virtual desktop into the reported screen size, and parseDisplayGeometry
 * reads a width and height from text output.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "input/geometry.h"

namespace korvel::input {
namespace {

TEST(InputDisplayPixel, NormalisedPositionsTable) {
  const Rect fullHD{0, 0, 1920, 1080};
  const Rect second{1920, 0, 1280, 1024};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Rect bounds;
    double x, y;
    Point want;
  };
  // Each coordinate is clamped to 0..1 with NaN taken as 0, scaled by size minus 1, rounded, and
  // then offset by the origin. On the rect at -1280, 0.5 gives round(639.5) = 640, so x is -640;
  // an empty rect gives its origin.
  const Case cases[] = {
      {fullHD, 0.0, 0.0, {0, 0}},
      {fullHD, 1.0, 1.0, {1919, 1079}},
      {fullHD, 0.5, 0.5, {960, 540}},  // 959.5 and 539.5 round away from zero
      {fullHD, -3, 7, {0, 1079}},
      {fullHD, nan, inf, {0, 1079}},
      {second, 1.0, 0.0, {3199, 0}},
      {second, 0.0, 1.0, {1920, 1023}},
      {Rect{-1280, 200, 1280, 720}, 0.5, 0.5, {-640, 560}},
      {Rect{5, 5, 1, 1}, 1.0, 1.0, {5, 5}},
      {Rect{5, 5, 0, 0}, 1.0, 1.0, {5, 5}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(displayPixel(c.bounds, c.x, c.y), c.want) << c.x << "," << c.y << " on " << c.bounds.x << ","
                                                        << c.bounds.y << " " << c.bounds.width << "x"
                                                        << c.bounds.height;
  }
}

TEST(InputDisplayUnion, Table) {
  struct Case {
    std::vector<Rect> displays;
    std::optional<Rect> want;
  };
  // Zero-size displays are skipped. In the mixed case x spans -1024 to 1280, so the width is 2304,
  // and y spans -100 to 720, so the height is 820.
  const Case cases[] = {
      {{}, std::nullopt},
      {{{0, 0, 1920, 1080}}, Rect{0, 0, 1920, 1080}},
      {{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}}, Rect{0, 0, 3200, 1080}},
      {{{0, 0, 1280, 720}, {-1024, -100, 1024, 768}}, Rect{-1024, -100, 2304, 820}},
      {{{10, 10, 0, 0}}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = displayUnion(c.displays);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.displays.size();
    if (got) {
      EXPECT_EQ(got->x, c.want->x);
      EXPECT_EQ(got->y, c.want->y);
      EXPECT_EQ(got->width, c.want->width);
      EXPECT_EQ(got->height, c.want->height);
    }
  }
}

// Builds a geometry whose scale factors are the reported size divided by the virtual size.
ScreenGeometry geometryFor(int geoW, int geoH, Rect virt) {
  return {geoW, geoH, virt.x, virt.y, virt.width, virt.height, static_cast<double>(geoW) / virt.width,
          static_cast<double>(geoH) / virt.height};
}

TEST(InputMapToScreen, Table) {
  const ScreenGeometry sideBySide = geometryFor(3200, 1080, {0, 0, 3200, 1080});
  const ScreenGeometry doubled = geometryFor(1280, 720, {0, 0, 640, 360});
  const ScreenGeometry offset = geometryFor(2304, 820, {-1024, -100, 2304, 820});
  struct Case {
    const char* name;
    ScreenGeometry g;
    Point in;
    Point want;
  };
  // A point is shifted by the virtual origin, multiplied by the scale and clamped to the reported
  // size, so 700 times 2 is 1400, which clamps to 1279. Default or zero-size geometry returns the
  // point unchanged.
  const Case cases[] = {
      {"two displays, scale 1", sideBySide, {3199, 1079}, {3199, 1079}},
      {"scale 2", doubled, {100, 50}, {200, 100}},
      {"scale 2, last pixel", doubled, {639, 359}, {1278, 718}},
      {"clamped high", doubled, {700, 400}, {1279, 719}},
      {"clamped low", doubled, {-5, -1}, {0, 0}},
      {"union origin shifts", offset, {-1024, -100}, {0, 0}},
      {"unknown geometry is identity", ScreenGeometry{}, {-7, 5000}, {-7, 5000}},
      {"zero virtual size is identity", ScreenGeometry{1280, 720, 0, 0, 0, 0, 1.0, 1.0}, {10, 10}, {10, 10}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mapToScreen(c.g, c.in), c.want) << c.name;
  }
}

TEST(InputParseDisplayGeometry, Table) {
  using Size = std::optional<std::pair<int, int>>;
  struct Case {
    const char* output;
    Size want;
  };
  // The first two whitespace-separated fields must both parse as positive integers that fit. Extra
  // fields are ignored, while error text or 1280x720 yields nothing.
  const Case cases[] = {
      {"1280 720\n", Size{{1280, 720}}},
      {"  3200\t1080 extra\n", Size{{3200, 1080}}},
      {"1280\n", std::nullopt},
      {"", std::nullopt},
      {"Error: Can't open display: :99\nFailed creating new xdo instance\n", std::nullopt},
      {"0 720", std::nullopt},
      {"1280 -720", std::nullopt},
      {"1280x720 1", std::nullopt},
      {"99999999999 720", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseDisplayGeometry(c.output), c.want) << c.output;
  }
}

}  // namespace
}  // namespace korvel::input

// Where a normalised pointer position lands: first on a pixel of the streamed
// display (capture coordinates), then on the X screen as xdotool measures it.
// The two differ when the capture layer reports scaled bounds.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "video/display.h"

namespace korvel::input {

struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};

// v limited to 0.0..1.0; NaN counts as 0.
double clamp01(double v);
int maxInt(int a, int b);

// The pixel of `bounds` at a normalised position: 0.0 is the first pixel,
// 1.0 the last, halves round away from zero.
Point displayPixel(const Rect& bounds, double xNorm, double yNorm);

// The cached relation between capture coordinates and xdotool coordinates.
struct ScreenGeometry {
  int geoW = 0;  // X screen as xdotool reports it; 0 when unknown
  int geoH = 0;
  int virtMinX = 0;  // union of all display bounds
  int virtMinY = 0;
  int virtW = 0;
  int virtH = 0;
  double scaleX = 1.0;  // geoW / virtW
  double scaleY = 1.0;
};

// Capture coordinates to xdotool coordinates, clamped to the screen; the
// identity while the geometry is unknown.
Point mapToScreen(const ScreenGeometry& g, Point p);

// The bounding box of all displays; empty when there are none or it has no area.
std::optional<Rect> displayUnion(const std::vector<Rect>& displays);

// Width and height from the output of "xdotool getdisplaygeometry": the first
// two fields, both positive decimal integers.
std::optional<std::pair<int, int>> parseDisplayGeometry(std::string_view output);

}  // namespace korvel::input

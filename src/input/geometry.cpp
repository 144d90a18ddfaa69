#include "input/geometry.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "core/strings.h"

namespace korvel::input {
namespace {

// std::round rounds halves away from zero, which keeps 0.5 of an odd width
// on the right-hand one of the two middle pixels.
int roundToInt(double v) {
  const double r = std::round(v);
  if (!(r > INT_MIN)) return INT_MIN;
  if (!(r < INT_MAX)) return INT_MAX;
  return static_cast<int>(r);
}

int clampAxis(int v, int size) {
  if (v < 0) return 0;
  if (v >= size) return size - 1;
  return v;
}

}  // namespace

double clamp01(double v) {
  if (!(v > 0.0)) return 0.0;
  if (v > 1.0) return 1.0;
  return v;
}

int maxInt(int a, int b) { return a > b ? a : b; }

Point displayPixel(const Rect& bounds, double xNorm, double yNorm) {
  return {bounds.x + roundToInt(clamp01(xNorm) * maxInt(bounds.width - 1, 0)),
          bounds.y + roundToInt(clamp01(yNorm) * maxInt(bounds.height - 1, 0))};
}

Point mapToScreen(const ScreenGeometry& g, Point p) {
  if (g.geoW <= 0 || g.geoH <= 0 || g.virtW <= 0 || g.virtH <= 0) return p;
  const double dx = static_cast<double>(p.x) - g.virtMinX;
  const double dy = static_cast<double>(p.y) - g.virtMinY;
  return {clampAxis(roundToInt(g.scaleX * dx), g.geoW), clampAxis(roundToInt(g.scaleY * dy), g.geoH)};
}

std::optional<Rect> displayUnion(const std::vector<Rect>& displays) {
  if (displays.empty()) return std::nullopt;
  long long left = INT_MAX, top = INT_MAX, right = INT_MIN, bottom = INT_MIN;
  for (const Rect& r : displays) {
    left = std::min<long long>(left, r.x);
    top = std::min<long long>(top, r.y);
    right = std::max<long long>(right, static_cast<long long>(r.x) + r.width);
    bottom = std::max<long long>(bottom, static_cast<long long>(r.y) + r.height);
  }
  const long long w = right - left;
  const long long h = bottom - top;
  if (w <= 0 || h <= 0 || w > INT_MAX || h > INT_MAX) return std::nullopt;
  return Rect{static_cast<int>(left), static_cast<int>(top), static_cast<int>(w), static_cast<int>(h)};
}

std::optional<std::pair<int, int>> parseDisplayGeometry(std::string_view output) {
  const auto f = fields(output);
  if (f.size() < 2) return std::nullopt;
  const auto w = parseInt(f[0]);
  const auto h = parseInt(f[1]);
  // An unparsable field reads as 0, which is as unusable as a negative one.
  if (!w || !h || *w <= 0 || *h <= 0 || *w > INT_MAX || *h > INT_MAX) return std::nullopt;
  return std::pair{static_cast<int>(*w), static_cast<int>(*h)};
}

}  // namespace korvel::input

// The X11 handler behind input::New: every event becomes one or two short
// xdotool runs. Exposed as a header of its own so that tests can give it a
// chosen program path and display layout.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/logger.h"
#include "input/geometry.h"
#include "input/handler.h"
#include "input/pointer.h"
#include "video/display.h"

namespace korvel::input {

// The displays as the capture layer sees them; the video layer's by default.
struct DisplaySource {
  std::function<int()> count;
  std::function<Result<Rect>(int index)> bounds;
};
DisplaySource systemDisplays();

class LinuxHandler final : public Handler {
 public:
  // An empty `xdotoolExe` switches input off: every message is accepted and ignored.
  LinuxHandler(std::shared_ptr<Logger> logger, int displayID, std::string xdotoolExe,
               DisplaySource displays = systemDisplays());

  Status Handle(const InputEvent& message) override;

  // The pixel in xdotool coordinates for a normalised position on the streamed display.
  Point toAbsoluteXY(double xNorm, double yNorm);
  // Capture coordinates to xdotool coordinates, measuring the screen when due.
  Point toXdotoolXY(int x, int y);
  ScreenGeometry geometry() const;

 private:
  Status handleMouse(const InputEvent& message);
  Status handleKey(const InputEvent& message);
  Status movePointer(Point p);
  Status scroll(std::int64_t wheelDelta);
  void ensureGeometry();
  void resetGeometryLocked();
  Status run(const std::vector<std::string>& args);

  std::shared_ptr<Logger> logger_;
  const int displayID_;
  const std::string xdotoolExe_;
  const DisplaySource displays_;

  mutable std::mutex geoMu_;  // guards the geometry below
  std::optional<std::chrono::steady_clock::time_point> geoCheckedAt_;
  ScreenGeometry geo_;

  std::mutex pointerMu_;  // guards the pointer state below
  std::optional<Point> lastMove_;  // where this handler last moved the pointer
  PointerProbe pointer_;
};

// input::New without the logger default: looks xdotool up on PATH.
std::unique_ptr<Handler> newPlatformHandler(std::shared_ptr<Logger> logger, int displayID);

}  // namespace korvel::input

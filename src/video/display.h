// The X11 displays of this machine: how many are active, where each lies on
// the root window, and capture of a rectangle as tightly packed RGBA.
// No X server (no DISPLAY, or it cannot be opened) means zero displays.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/error.h"

namespace korvel {

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct RGBAImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4 bytes, R G B A, A = 0xFF
};

// Number of active displays (RandR monitors; 1 for a plain X screen), 0 without X.
int NumActiveDisplays();

// Bounds of display `index` in root-window coordinates.
Result<Rect> GetDisplayBounds(int index);

// A connection to the X server that captures rectangles of the root window,
// through shared memory when the server offers it.
class ScreenCapturer {
 public:
  static Result<std::unique_ptr<ScreenCapturer>> open();
  virtual ~ScreenCapturer() = default;
  virtual Result<RGBAImage> capture(const Rect& r) = 0;
};

}  // namespace korvel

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

// Pixels as the X server keeps them on little-endian machines with a 24/32-bit
// visual: B, G, R, X per pixel, rows `stride` bytes apart. The bytes belong to
// the capturer and stay valid until its next capture.
struct BGRXView {
  const std::uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;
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
  // The same capture without the conversion to RGBA; what the encoders use,
  // since libjpeg-turbo and swscale read B,G,R,X directly.
  virtual Result<BGRXView> captureBGRX(const Rect& r) = 0;
  // False once the connection to the X server has been lost; open a new one.
  virtual bool alive() const = 0;
  // Whether captures go through the MIT shared-memory extension.
  virtual bool usesSharedMemory() const = 0;
};

// Converts B,G,R,X rows into tightly packed R,G,B,A with A = 0xFF.
void convertBGRXToRGBA(const BGRXView& src, std::uint8_t* dst);

}  // namespace korvel

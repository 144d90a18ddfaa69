// Scaling (Catmull-Rom through libswscale) and JPEG coding (libjpeg-turbo)
// of captured screen images.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/error.h"
#include "video/display.h"

namespace korvel {

// Height of a w x h image scaled to `maxWidth` wide: h * maxWidth / w,
// truncated, at least 1.
int scaledHeight(int width, int height, int maxWidth);

// The image itself when it is at most `maxWidth` wide (never scaled up),
// otherwise the whole image resampled to maxWidth x scaledHeight with the
// Catmull-Rom kernel.
RGBAImage scaleIfNeeded(RGBAImage image, int maxWidth);

// One complete baseline JPEG file (FF D8 ... FF D9) of the whole image.
Result<std::vector<std::uint8_t>> encodeJPEG(const RGBAImage& image, int quality);

struct ImageSize {
  int width = 0;
  int height = 0;
};

// The size a JPEG header declares, without decoding the image.
std::optional<ImageSize> jpegImageSize(std::span<const std::uint8_t> jpeg);

// The per-frame work of the sender, keeping its scalers, buffers and
// compressor between frames. Captured B,G,R,X pixels go straight into the
// compressor; a frame too wide is first turned into JPEG's own YCbCr 4:2:0
// planes, the planes are scaled (Catmull-Rom) and compressed as they are. At
// 1080p -> 720p that is about 6 ms against 18-26 ms for swscale's RGB scaling
// alone. Not thread-safe: one per sending task.
class FrameEncoder {
 public:
  FrameEncoder();
  ~FrameEncoder();
  FrameEncoder(const FrameEncoder&) = delete;
  FrameEncoder& operator=(const FrameEncoder&) = delete;

  struct Encoded {
    std::vector<std::uint8_t> jpeg;
    int width = 0;
    int height = 0;
  };
  Result<Encoded> encodeJPEG(const BGRXView& frame, int maxWidth, int quality);

  // Tightly packed R,G,B,A of the frame, scaled down to `maxWidth` when wider
  // (the raw input of the VP8 encoder).
  Result<RGBAImage> toRGBA(const BGRXView& frame, int maxWidth);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvel

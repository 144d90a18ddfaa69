/*
 * Turns captured B,G,R,X screen frames and RGBA images into JPEG files or scaled RGBA, using
 * swscale for resampling and libjpeg-turbo for colour conversion and compression. Scaler caches
 * one swscale context per geometry and format pair. Compressor keeps one libjpeg-turbo handle and
 * an output buffer that only grows. Planes holds three aligned 4:2:0 planes. FrameEncoder::Impl
 * owns one of each, so consecutive frames of the same size go from capture to YCbCr planes to
 * scaled planes to JPEG or RGBA without rebuilding contexts or buffers.
 */
#include "video/imaging.h"

#include <turbojpeg.h>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <cstring>
#include <mutex>

#include "core/format.h"

namespace korvel {
namespace {

// Catmull-Rom is the cubic with B = 0, C = 0.5. Without the full-chroma flags
// swscale converts RGB through 4:2:2 internally and halves the horizontal
// colour resolution, which smears coloured text.
constexpr int kScaleFlags = SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP;
const double kCatmullRom[2] = {0.0, 0.5};

constexpr int kSubsampling = TJSAMP_420;

void quietFFmpegLogs() {
  // av_log_set_level is process-wide, so the once_flag sets it the first time any context is built
  // and never again.
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

// Rounds v up to a multiple of a: alignUp(1281, 64) gives 1344, while alignUp(1280, 64) stays
// 1280.
int alignUp(int v, int a) { return (v + a - 1) / a * a; }

// A swscale context for one (source, target) geometry and format pair,
// rebuilt only when one of them changes.
class Scaler {
 public:
  ~Scaler() { sws_freeContext(ctx_); }

  // Returns the cached context when all six arguments match it. Otherwise it frees that context
  // and builds a new one, so the filter setup is paid only when sizes or formats change. The
  // arguments are stored even when building fails, and a null context never matches, so the next
  // call tries again.
  SwsContext* get(int sw, int sh, AVPixelFormat sf, int dw, int dh, AVPixelFormat df) {
    if (ctx_ != nullptr && sw == sw_ && sh == sh_ && sf == sf_ && dw == dw_ && dh == dh_ && df == df_) return ctx_;
    quietFFmpegLogs();
    sws_freeContext(ctx_);
    ctx_ = sws_getContext(sw, sh, sf, dw, dh, df, kScaleFlags, nullptr, nullptr, kCatmullRom);
    sw_ = sw, sh_ = sh, sf_ = sf, dw_ = dw, dh_ = dh, df_ = df;
    // Applies only to a conversion between YCbCr 4:2:0 and another format; a 4:2:0 to 4:2:0 scale
    // has no colour conversion to adjust.
    if (ctx_ != nullptr && (sf == AV_PIX_FMT_YUV420P) != (df == AV_PIX_FMT_YUV420P)) {
      // Our planes hold JPEG's YCbCr: BT.601 at full range, where swscale
      // assumes limited range.
      const int* coefficients = sws_getCoefficients(SWS_CS_ITU601);
      // Both range flags are 1, meaning full range. Brightness 0, with contrast and saturation at
      // 1 << 16 (1.0 in swscale's 16.16 fixed point), leaves the picture otherwise unchanged.
      sws_setColorspaceDetails(ctx_, coefficients, 1, coefficients, 1, 0, 1 << 16, 1 << 16);
    }
    return ctx_;
  }

 private:
  SwsContext* ctx_ = nullptr;
  int sw_ = 0, sh_ = 0, dw_ = 0, dh_ = 0;
  AVPixelFormat sf_ = AV_PIX_FMT_NONE, df_ = AV_PIX_FMT_NONE;
};

// The handle and buffer are created on first use by prepare, freed by the destructor, and shared
// by every call on the object.
class Compressor {
 public:
  ~Compressor() {
    if (buf_ != nullptr) tjFree(buf_);
    if (tj_ != nullptr) tjDestroy(tj_);
  }

  Result<std::vector<std::uint8_t>> fromPixels(const std::uint8_t* data, int w, int h, int stride, int format,
                                               int quality) {
    if (auto st = prepare(w, h); !st) return st.error();
    // With TJFLAG_NOREALLOC, libjpeg-turbo writes into buf_ as it is. size holds the capacity on
    // entry and the JPEG length on return. The result is copied out, so it survives the next call
    // overwriting buf_.
    unsigned long size = bufSize_;
    if (tjCompress2(tj_, data, w, stride, h, format, &buf_, &size, kSubsampling, quality, TJFLAG_NOREALLOC) != 0) {
      return errorf("jpeg encode: %s", tjGetErrorStr2(tj_));
    }
    return std::vector<std::uint8_t>(buf_, buf_ + size);
  }

  // Colour conversion and 4:2:0 downsampling exactly as the compressor does
  // it (full-range BT.601), into caller-provided planes.
  Status toPlanes(const std::uint8_t* data, int w, int h, int stride, int format, std::uint8_t* planes[3],
                  const int strides[3]) {
    if (auto st = prepare(w, h); !st) return st;
    if (tjEncodeYUVPlanes(tj_, data, w, stride, h, format, planes, const_cast<int*>(strides), kSubsampling, 0) != 0) {
      return errorf("yuv conversion: %s", tjGetErrorStr2(tj_));
    }
    return okStatus();
  }

  Result<std::vector<std::uint8_t>> fromPlanes(const std::uint8_t* planes[3], const int strides[3], int w, int h,
                                               int quality) {
    if (auto st = prepare(w, h); !st) return st.error();
    unsigned long size = bufSize_;
    if (tjCompressFromYUVPlanes(tj_, planes, w, strides, h, kSubsampling, &buf_, &size, quality,
                                TJFLAG_NOREALLOC) != 0) {
      return errorf("jpeg encode: %s", tjGetErrorStr2(tj_));
    }
    return std::vector<std::uint8_t>(buf_, buf_ + size);
  }

 private:
  // Every encoding call runs this first. It rejects non-positive sizes, creates the handle once,
  // and enlarges buf_ to tjBufSize's worst case when that exceeds it. The buffer never shrinks, so
  // smaller frames after a 1080p one reuse it.
  Status prepare(int w, int h) {
    if (w <= 0 || h <= 0) return errorf("jpeg encode: invalid image size %dx%d", w, h);
    if (tj_ == nullptr) {
      tj_ = tjInitCompress();
      if (tj_ == nullptr) return errorf("jpeg encode: %s", tjGetErrorStr2(nullptr));
    }
    const unsigned long need = tjBufSize(w, h, kSubsampling);
    if (need == static_cast<unsigned long>(-1)) return errorf("jpeg encode: image too large %dx%d", w, h);
    if (need > bufSize_) {
      if (buf_ != nullptr) tjFree(buf_);
      buf_ = tjAlloc(static_cast<int>(need));
      if (buf_ == nullptr) {
        // Zeroing the size after a failed allocation means the next call allocates again instead
        // of relying on the freed buffer.
        bufSize_ = 0;
        return Error("jpeg encode: out of memory");
      }
      bufSize_ = need;
    }
    return okStatus();
  }

  tjhandle tj_ = nullptr;
  unsigned char* buf_ = nullptr;
  unsigned long bufSize_ = 0;
};

// The packed source occupies plane 0 alone, and unused destination entries are null with stride 0.
// sws_scale returns the rows written, so any count but dh is a failure.
Status scaleInto(Scaler& scaler, const std::uint8_t* src, int sw, int sh, int sstride, AVPixelFormat sf,
                 std::uint8_t* const dst[3], const int dstStrides[3], int dw, int dh, AVPixelFormat df) {
  SwsContext* ctx = scaler.get(sw, sh, sf, dw, dh, df);
  if (ctx == nullptr) return errorf("cannot scale %dx%d to %dx%d", sw, sh, dw, dh);
  const std::uint8_t* const srcPlanes[4] = {src, nullptr, nullptr, nullptr};
  const int srcStrides[4] = {sstride, 0, 0, 0};
  std::uint8_t* const dstPlanes[4] = {dst[0], dst[1], dst[2], nullptr};
  const int strides[4] = {dstStrides[0], dstStrides[1], dstStrides[2], 0};
  if (sws_scale(ctx, srcPlanes, srcStrides, 0, sh, dstPlanes, strides) != dh) {
    return errorf("cannot scale %dx%d to %dx%d", sw, sh, dw, dh);
  }
  return okStatus();
}

}  // namespace

// Example: 1920x1080 at maxWidth 1280 gives 1080 * 1280 / 1920 = 720. The product is formed in 64
// bits to avoid int overflow. A non-positive width, or a result below 1, yields 1.
int scaledHeight(int width, int height, int maxWidth) {
  if (width <= 0) return 1;
  const long long h = static_cast<long long>(height) * maxWidth / width;
  return h < 1 ? 1 : static_cast<int>(h);
}

// Also returns the input unchanged when scaling fails, so callers always get an image. Source rows
// are read as tightly packed width * 4 bytes.
RGBAImage scaleIfNeeded(RGBAImage image, int maxWidth) {
  const int w = image.width;
  const int h = image.height;
  if (maxWidth >= w || w <= 0 || h <= 0 || maxWidth <= 0) return image;
  RGBAImage out;
  out.width = maxWidth;
  out.height = scaledHeight(w, h, maxWidth);
  out.pixels.assign(static_cast<std::size_t>(out.width) * out.height * 4, 0);
  // One scaler per thread: threads never share a context, and repeated calls on one thread at the
  // same sizes reuse it.
  thread_local Scaler scaler;
  std::uint8_t* const dst[3] = {out.pixels.data(), nullptr, nullptr};
  const int strides[3] = {out.width * 4, 0, 0};
  if (!scaleInto(scaler, image.pixels.data(), w, h, w * 4, AV_PIX_FMT_RGBA, dst, strides, out.width, out.height,
                 AV_PIX_FMT_RGBA)) {
    return image;
  }
  return out;
}

Result<std::vector<std::uint8_t>> encodeJPEG(const RGBAImage& image, int quality) {
  if (image.pixels.size() < static_cast<std::size_t>(image.width) * image.height * 4) {
    return errorf("jpeg encode: %d bytes for a %dx%d image", static_cast<std::int64_t>(image.pixels.size()),
                  image.width, image.height);
  }
  Compressor c;
  return c.fromPixels(image.pixels.data(), image.width, image.height, image.width * 4, TJPF_RGBA, quality);
}

std::optional<ImageSize> jpegImageSize(std::span<const std::uint8_t> jpeg) {
  if (jpeg.empty()) return std::nullopt;
  // Only the header is parsed. The handle is destroyed before the result is checked, on every
  // path.
  tjhandle tj = tjInitDecompress();
  if (tj == nullptr) return std::nullopt;
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  const int rc = tjDecompressHeader3(tj, jpeg.data(), static_cast<unsigned long>(jpeg.size()), &w, &h, &subsamp,
                                     &colorspace);
  tjDestroy(tj);
  if (rc != 0 || w <= 0 || h <= 0) return std::nullopt;
  return ImageSize{w, h};
}

// Three 4:2:0 planes with row strides aligned for swscale's vector code.
struct Planes {
  std::vector<std::uint8_t> bytes;
  std::uint8_t* p[3] = {nullptr, nullptr, nullptr};
  int stride[3] = {0, 0, 0};

  // Lays out Y, Cb and Cr back to back, with each row stride rounded up to 64. Example w=1281,
  // h=721: chroma is 641x361, and the strides are 1344 and 704. The pointers are recomputed on
  // every call because resizing bytes can move it, so they are valid only until the next resize.
  void resize(int w, int h) {
    const int cw = tjPlaneWidth(1, w, kSubsampling);
    const int ch = tjPlaneHeight(1, h, kSubsampling);
    stride[0] = alignUp(w, 64);
    stride[1] = stride[2] = alignUp(cw, 64);
    const std::size_t ySize = static_cast<std::size_t>(stride[0]) * h;
    const std::size_t cSize = static_cast<std::size_t>(stride[1]) * ch;
    // Slack at the end: vector code may read or write a little past a row.
    bytes.resize(ySize + 2 * cSize + 128);
    p[0] = bytes.data();
    p[1] = bytes.data() + ySize;
    p[2] = bytes.data() + ySize + cSize;
  }
};

// Two scalers, because each caches a different pair. planeScaler resamples planes to planes;
// rgbaConverter turns same-size planes into RGBA. Sharing one would rebuild a context twice per
// frame in toRGBA.
struct FrameEncoder::Impl {
  Scaler planeScaler;
  Scaler rgbaConverter;
  Compressor compressor;
  Planes full;
  Planes scaled;

  // Captured pixels to 4:2:0 planes of maxWidth x scaledHeight: the colour
  // conversion at full size by libjpeg-turbo (SIMD, about 1 ms at 1080p),
  // then Catmull-Rom on the planes. Scaling the planes costs a fraction of
  // scaling RGB, which swscale does through its full-chroma RGB paths.
  Status scaleToPlanes(const BGRXView& frame, int w, int h) {
    full.resize(frame.width, frame.height);
    if (auto st = compressor.toPlanes(frame.data, frame.width, frame.height, frame.stride, TJPF_BGRX, full.p,
                                      full.stride);
        !st) {
      return st;
    }
    scaled.resize(w, h);
    SwsContext* ctx = planeScaler.get(frame.width, frame.height, AV_PIX_FMT_YUV420P, w, h, AV_PIX_FMT_YUV420P);
    if (ctx == nullptr) return errorf("cannot scale %dx%d to %dx%d", frame.width, frame.height, w, h);
    const std::uint8_t* const src[4] = {full.p[0], full.p[1], full.p[2], nullptr};
    const int srcStride[4] = {full.stride[0], full.stride[1], full.stride[2], 0};
    std::uint8_t* const dst[4] = {scaled.p[0], scaled.p[1], scaled.p[2], nullptr};
    const int dstStride[4] = {scaled.stride[0], scaled.stride[1], scaled.stride[2], 0};
    if (sws_scale(ctx, src, srcStride, 0, frame.height, dst, dstStride) != h) {
      return errorf("cannot scale %dx%d to %dx%d", frame.width, frame.height, w, h);
    }
    return okStatus();
  }
};

FrameEncoder::FrameEncoder() : impl_(std::make_unique<Impl>()) {}
FrameEncoder::~FrameEncoder() = default;

// A frame no wider than maxWidth is compressed straight from its own memory and stride. A wider
// one is colour-converted once at full size, scaled as planes, and compressed from the planes.
// Encoded carries the output size.
Result<FrameEncoder::Encoded> FrameEncoder::encodeJPEG(const BGRXView& frame, int maxWidth, int quality) {
  if (frame.width <= 0 || frame.height <= 0 || frame.data == nullptr) {
    return errorf("jpeg encode: invalid image size %dx%d", frame.width, frame.height);
  }
  Encoded out;
  if (maxWidth >= frame.width) {
    auto jpeg = impl_->compressor.fromPixels(frame.data, frame.width, frame.height, frame.stride, TJPF_BGRX, quality);
    if (!jpeg) return jpeg.error();
    out.jpeg = std::move(*jpeg);
    out.width = frame.width;
    out.height = frame.height;
    return out;
  }
  const int w = maxWidth;
  const int h = scaledHeight(frame.width, frame.height, maxWidth);
  if (auto st = impl_->scaleToPlanes(frame, w, h); !st) return st.error();
  const std::uint8_t* planes[3] = {impl_->scaled.p[0], impl_->scaled.p[1], impl_->scaled.p[2]};
  auto jpeg = impl_->compressor.fromPlanes(planes, impl_->scaled.stride, w, h, quality);
  if (!jpeg) return jpeg.error();
  out.jpeg = std::move(*jpeg);
  out.width = w;
  out.height = h;
  return out;
}

Result<RGBAImage> FrameEncoder::toRGBA(const BGRXView& frame, int maxWidth) {
  if (frame.width <= 0 || frame.height <= 0 || frame.data == nullptr) {
    return errorf("invalid image size %dx%d", frame.width, frame.height);
  }
  RGBAImage out;
  if (maxWidth >= frame.width) {
    out.width = frame.width;
    out.height = frame.height;
    out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * 4);
    convertBGRXToRGBA(frame, out.pixels.data());
    return out;
  }
  // Through 4:2:0 planes, which is all the colour the VP8 encoder keeps.
  out.width = maxWidth;
  out.height = scaledHeight(frame.width, frame.height, maxWidth);
  if (auto st = impl_->scaleToPlanes(frame, out.width, out.height); !st) return st.error();
  // The 64 extra bytes leave room for swscale writing a little past the last row. The vector is
  // cut back to its exact size after a successful conversion.
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * 4 + 64);
  SwsContext* ctx =
      impl_->rgbaConverter.get(out.width, out.height, AV_PIX_FMT_YUV420P, out.width, out.height, AV_PIX_FMT_RGBA);
  if (ctx == nullptr) return errorf("cannot convert %dx%d to RGBA", out.width, out.height);
  const std::uint8_t* const src[4] = {impl_->scaled.p[0], impl_->scaled.p[1], impl_->scaled.p[2], nullptr};
  const int srcStride[4] = {impl_->scaled.stride[0], impl_->scaled.stride[1], impl_->scaled.stride[2], 0};
  std::uint8_t* const dst[4] = {out.pixels.data(), nullptr, nullptr, nullptr};
  const int dstStride[4] = {out.width * 4, 0, 0, 0};
  if (sws_scale(ctx, src, srcStride, 0, out.height, dst, dstStride) != out.height) {
    return errorf("cannot convert %dx%d to RGBA", out.width, out.height);
  }
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * 4);
  return out;
}

}  // namespace korvel

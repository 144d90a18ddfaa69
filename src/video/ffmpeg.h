// The ffmpeg side of the video pipeline: finding the program, the VP8
// encoder process (raw RGBA in, IVF out), the VP8 decoder process (IVF in,
// JPEG images out) and the IVF framing on their pipes.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/logger.h"
#include "core/subprocess.h"

namespace korvel {

// Largest encoded VP8 frame accepted from the encoder.
inline constexpr std::uint32_t kMaxEncodedFrameBytes = 26214400;
// How long a new encoder may take to answer its first frame with the IVF
// header (measured 190-310 ms on an idle machine).
inline constexpr std::chrono::seconds kEncoderStartTimeout{8};

// The ffmpeg program to run: KORVEL_FFMPEG_PATH, then PATH, then a few fixed
// places and the executable's own directory. Empty when there is none.
// `logger` may be null (then nothing is logged).
std::string resolveFFmpegPath(Logger* logger);

// ---- IVF -------------------------------------------------------------------

using ByteWriter = std::function<Status(std::span<const std::uint8_t>)>;

std::array<std::uint8_t, 32> ivfHeader(int width, int height, int rate);
// Writes the 32-byte file header (codec VP80, time base 1/rate, unknown count).
Status writeIVFHeader(const ByteWriter& w, int width, int height, int rate);
// Writes one frame (size, timestamp, data); an empty frame writes nothing.
Status writeIVFFrame(const ByteWriter& w, std::span<const std::uint8_t> frame, std::uint64_t timestamp);

// ---- VP8 encoder -----------------------------------------------------------

// A running ffmpeg with its pipes and the collected standard error.
struct FFmpegChild;

// kbit/s for VP8 at this size, rate and JPEG-style quality: 0.0525 to 0.105
// bit per pixel and frame, within 350..30000.
int estimateVP8BitrateKbps(int width, int height, int fps, int quality);

// The encoder's arguments after the program name.
std::vector<std::string> vp8EncoderArgs(int width, int height, int fps, int bitrateKbps);

class FFmpegVP8Encoder {
 public:
  ~FFmpegVP8Encoder();
  FFmpegVP8Encoder(const FFmpegVP8Encoder&) = delete;
  FFmpegVP8Encoder& operator=(const FFmpegVP8Encoder&) = delete;

  // Starts ffmpeg and checks its IVF file header. ffmpeg writes that header
  // only once it has read the first raw frame, so `firstFrame` is written
  // first and the header read within `startTimeout`; the encoded first frame
  // is then the first readEncodedFrame. Messages: "ffmpeg path is empty",
  // "invalid frame size: WxH", "ffmpeg failed to start vp8 stream: ...",
  // "unexpected ffmpeg ivf header: ...".
  static Result<std::unique_ptr<FFmpegVP8Encoder>> start(std::shared_ptr<Logger> logger, const std::string& ffmpegPath,
                                                         int width, int height, int fps, int bitrateKbps,
                                                         std::span<const std::uint8_t> firstFrame,
                                                         std::chrono::milliseconds startTimeout = kEncoderStartTimeout,
                                                         std::stop_token stop = {});

  // One raw frame, width * height * 4 bytes of R,G,B,A.
  Status writeRawRGBA(std::span<const std::uint8_t> rgba);
  // The next encoded frame. Blocks until ffmpeg writes it or `stop` fires.
  Result<std::vector<std::uint8_t>> readEncodedFrame(std::stop_token stop = {});
  // Closes ffmpeg's input, kills it and waits for it; once.
  void close();
  // What ffmpeg wrote to its standard error so far, trimmed.
  std::string stderrText() const;

 private:
  FFmpegVP8Encoder() = default;
  std::shared_ptr<Logger> logger_;
  std::unique_ptr<FFmpegChild> child_;
  std::once_flag closeOnce_;
};

// ---- VP8 decoder -----------------------------------------------------------

// The decoder's arguments after the program name.
std::vector<std::string> vp8DecoderArgs();

// Cuts a byte stream into JPEG images (FF D8 ... first FF D9 after it).
// Bytes before an image start are dropped (all but the last 2 while no start
// is seen); more than 64 MiB pending without an end are dropped too.
class JPEGStreamSplitter {
 public:
  using OnImage = std::function<void(std::vector<std::uint8_t> image)>;
  JPEGStreamSplitter();
  void feed(std::span<const std::uint8_t> data, const OnImage& onImage);
  std::size_t pending() const { return pending_.size(); }
  std::span<const std::uint8_t> pendingBytes() const { return pending_; }

 private:
  std::vector<std::uint8_t> pending_;
  // Bytes after the start marker already searched for the end marker, so a
  // large image arriving in many reads is scanned once.
  std::size_t scanned_ = 0;
};

class FFmpegVP8Decoder {
 public:
  using OnFrame = std::function<void(std::vector<std::uint8_t> jpeg, int width, int height)>;

  ~FFmpegVP8Decoder();
  FFmpegVP8Decoder(const FFmpegVP8Decoder&) = delete;
  FFmpegVP8Decoder& operator=(const FFmpegVP8Decoder&) = delete;

  // Starts ffmpeg and writes the IVF file header (4096x4096 at 30; the real
  // size comes from the VP8 data).
  static Result<std::unique_ptr<FFmpegVP8Decoder>> start(std::shared_ptr<Logger> logger,
                                                         const std::string& ffmpegPath);

  // One VP8 frame as the next IVF frame (timestamps 0, 1, 2, ...).
  Status writeVP8Frame(std::span<const std::uint8_t> frame);
  // Reads the decoder's output until it ends, calling onFrame per image. An
  // orderly end (after close) returns success.
  Status runJPEGReader(const OnFrame& onFrame);
  void close();
  std::string stderrText() const;

 private:
  FFmpegVP8Decoder() = default;
  std::shared_ptr<Logger> logger_;
  std::unique_ptr<FFmpegChild> child_;
  std::mutex writeM_;
  std::uint64_t nextTS_ = 0;
  std::once_flag closeOnce_;
};

}  // namespace korvel

/*
 * Runs ffmpeg as a child process to encode and decode VP8, and handles the IVF framing on its
 * pipes. FFmpegChild owns the process and a thread that collects its standard error, which start
 * failures append to their messages. The encoder takes raw RGBA on stdin, and readFullFd reads its
 * IVF output back one frame at a time. Its start must write the first frame before the IVF file
 * header can be read. The decoder gets an IVF file header at start and then one IVF frame per
 * writeVP8Frame, while runJPEGReader cuts its MJPEG output into images with JPEGStreamSplitter.
 */
#include "video/ffmpeg.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/cancel.h"
#include "core/format.h"
#include "core/strings.h"
#include "video/imaging.h"

namespace korvel {

namespace {

// Cap on the collected stderr text. collectStderr keeps reading the pipe after the cap is reached
// and throws the extra bytes away.
constexpr std::size_t kMaxStderrBytes = 64 * 1024;
// The splitter's starting buffer size, reserved once so that typical images do not force regrowth.
constexpr std::size_t kSplitterInitialCapacity = 512 * 1024;
// Size of each read from the decoder's stdout in runJPEGReader.
constexpr std::size_t kSplitterReadBlock = 64 * 1024;
// If more than this many bytes are pending after a feed, feed discards all of them and starts
// looking for a new image start.
constexpr std::size_t kSplitterMaxPending = 64 * 1024 * 1024;

// Any kind of file counts, directories included. Only the KORVEL_FFMPEG_PATH value is checked this
// way.
bool pathExists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Used for the fixed and executable-relative candidates, where a directory named ffmpeg must not
// match.
bool isNonDirectory(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Writes the low `bytes` bytes of v, least significant first. For example, putLE(p, 32, 2) writes
// 0x20 then 0x00.
void putLE(std::uint8_t* p, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Reads exactly data.size() bytes from `fd`, giving up when `stop` fires or
// `deadline` passes. End of stream is an error of kind Closed, as with
// Process::readFull.
Status readFullFd(int fd, std::span<std::uint8_t> data, std::stop_token stop, Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < data.size()) {
    if (stop.stop_requested()) return Error::cancelled();
    const auto now = Clock::now();
    if (now >= deadline) return Error("timed out waiting for ffmpeg output", ErrorKind::DeadlineExceeded);
    // Milliseconds remaining, truncated toward zero.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    pollfd p{fd, POLLIN, 0};
    // Short slices so that a stop request is noticed promptly.
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left + 1, 100)));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("poll: ") + std::strerror(errno));
    }
    // The slice ran out with no data; the loop checks stop and the deadline again before polling.
    if (r == 0) continue;
    const ssize_t n = ::read(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Error(std::string("read |0: ") + std::strerror(errno));
    }
    // Distinguishes end of stream at a clean boundary ("EOF") from end of stream partway through
    // the buffer.
    if (n == 0) return Error(done == 0 ? "EOF" : "unexpected EOF", ErrorKind::Closed);
    done += static_cast<std::size_t>(n);
  }
  return okStatus();
}

// Later than any now(), so the deadline check in readFullFd never fires; only stop or end of
// stream ends such a read.
constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

}  // namespace

// ---- the child process -----------------------------------------------------

struct FFmpegChild {
  std::unique_ptr<Process> proc;
  std::thread stderrReader;
  mutable std::mutex mu;
  std::string stderrBuf;  // guarded by mu, at most kMaxStderrBytes

  // The program path becomes argv[0]. All three standard streams are pipes, and stderr is read
  // from the moment the process starts.
  static Result<std::unique_ptr<FFmpegChild>> start(const std::string& path, std::vector<std::string> args) {
    args.insert(args.begin(), path);
    auto proc = Process::start({.argv = std::move(args),
                                .stdinMode = ProcessOptions::Stream::Pipe,
                                .stdoutMode = ProcessOptions::Stream::Pipe,
                                .stderrMode = ProcessOptions::Stream::Pipe,
                                .extraEnv = {}});
    if (!proc) return proc.error();
    auto child = std::make_unique<FFmpegChild>();
    child->proc = std::move(*proc);
    // The reader thread holds a raw pointer. This is valid because both the destructor and
    // closeAndDrain join the thread before the object can go away.
    FFmpegChild* c = child.get();
    child->stderrReader = std::thread([c] { c->collectStderr(); });
    return child;
  }

  ~FFmpegChild() {
    // Close comes before join because the reader returns only when its read sees end of stream or
    // an error.
    proc->close();
    if (stderrReader.joinable()) stderrReader.join();
  }

  void collectStderr() {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(proc->stderrFd(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::lock_guard lock(mu);
      // The min keeps the subtraction from wrapping. For example, with 65000 bytes held and 4096
      // read, room is 536 and only 536 bytes are appended.
      const std::size_t room = kMaxStderrBytes - std::min(kMaxStderrBytes, stderrBuf.size());
      stderrBuf.append(buf, std::min(room, static_cast<std::size_t>(n)));
    }
  }

  std::string stderrText() const {
    std::lock_guard lock(mu);
    return trim(stderrBuf);
  }

  // Kills the child and waits until its standard error has been read to the
  // end, so that the text is complete when a start failure reports it.
  void closeAndDrain() {
    proc->close();
    if (stderrReader.joinable()) stderrReader.join();
  }
};

// ---- program search --------------------------------------------------------

std::string resolveFFmpegPath(Logger* logger) {
  // Search order: the environment variable, then PATH, then fixed locations, then the directory of
  // the running executable. The first hit wins.
  const char* env = std::getenv("KORVEL_FFMPEG_PATH");
  const std::string fromEnv = trim(env != nullptr ? env : "");
  if (!fromEnv.empty()) {
    if (pathExists(fromEnv)) return fromEnv;
    // A missing override is only logged, and the search continues with the other places.
    if (logger != nullptr) logger->warn("KORVEL_FFMPEG_PATH does not exist", {{"path", fromEnv}});
  }
  if (auto found = lookPath("ffmpeg"); found && !found->empty()) return *found;
  for (const char* candidate : {"/opt/homebrew/bin/ffmpeg", "/usr/local/bin/ffmpeg", "/usr/bin/ffmpeg"}) {
    if (isNonDirectory(candidate)) return candidate;
  }
  std::error_code ec;
  // Gives the running executable's own path. If it cannot be read, ec is set and this step is
  // skipped.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && !exe.empty()) {
    for (const char* name : {"ffmpeg", "ffmpeg.exe", "ffmpeg-linux-x64"}) {
      const std::string p = (exe.parent_path() / name).string();
      if (isNonDirectory(p)) return p;
    }
  }
  // An empty string means no ffmpeg was found.
  return "";
}

// ---- IVF -------------------------------------------------------------------

std::array<std::uint8_t, 32> ivfHeader(int width, int height, int rate) {
  std::array<std::uint8_t, 32> h{};
  std::memcpy(h.data(), "DKIF", 4);
  // Bytes 4-5 hold version 0, and bytes 6-7 hold the header length, 32.
  putLE(h.data() + 4, 0, 2);
  putLE(h.data() + 6, 32, 2);
  std::memcpy(h.data() + 8, "VP80", 4);
  // Sizes of zero or less become 1. Larger values are cut to 16 bits, so 70000 becomes 4464.
  putLE(h.data() + 12, static_cast<std::uint16_t>(width <= 0 ? 1 : width), 2);
  putLE(h.data() + 14, static_cast<std::uint16_t>(height <= 0 ? 1 : height), 2);
  // Rate at offset 16 and 1 at offset 20 give the 1/rate time base; non-positive rates become 1.
  putLE(h.data() + 16, static_cast<std::uint32_t>(rate <= 0 ? 1 : rate), 4);
  putLE(h.data() + 20, 1, 4);
  // An all-ones frame count marks the count as unknown, as fits a stream of unknown length.
  putLE(h.data() + 24, 0xFFFFFFFFu, 4);
  putLE(h.data() + 28, 0, 4);
  return h;
}

Status writeIVFHeader(const ByteWriter& w, int width, int height, int rate) {
  const auto h = ivfHeader(width, height, rate);
  return w(h);
}

Status writeIVFFrame(const ByteWriter& w, std::span<const std::uint8_t> frame, std::uint64_t timestamp) {
  // Skipping empty frames means no zero-size frame header is ever written.
  if (frame.empty()) return okStatus();
  std::array<std::uint8_t, 12> h{};
  // The 12-byte frame header is a 4-byte little-endian size followed by an 8-byte timestamp.
  putLE(h.data(), static_cast<std::uint32_t>(frame.size()), 4);
  putLE(h.data() + 4, timestamp, 8);
  if (auto st = w(h); !st) return st;
  return w(frame);
}

// ---- VP8 encoder -----------------------------------------------------------

int estimateVP8BitrateKbps(int width, int height, int fps, int quality) {
  const int q = std::clamp(quality, 10, 95);
  const double pixelsPerSecond = static_cast<double>(width) * static_cast<double>(height) * static_cast<double>(fps);
  // Bits per pixel rise linearly from 0.0525 at q 10 to 0.105 at q 95. For example, 1920x1080 at
  // 30 fps and q 50 gives 62,208,000 px/s × 0.0772 / 1000 ≈ 4802 kbps.
  const double kbps = ((q - 10) / 85.0 * 0.7 + 0.7) * 0.075 * pixelsPerSecond / 1000.0;
  // Clamped as a double first: converting a huge value to int is undefined.
  return static_cast<int>(std::clamp(kbps, 350.0, 30000.0));
}

std::vector<std::string> vp8EncoderArgs(int width, int height, int fps, int bitrateKbps) {
  // A rate of zero or less becomes 1.
  const int f = fps <= 0 ? 1 : fps;
  // The keyframe interval is two seconds of frames, but at least 10: 60 at 30 fps, and 10 at 3
  // fps.
  const int g = std::max(2 * f, 10);
  // The bitrate floor is 200 kbps. Min, max and target are all set to it, with a buffer of twice
  // that, which pins the rate.
  const int b = std::max(bitrateKbps, 200);
  // Raw RGBA of the given size comes in on stdin and IVF goes out on stdout. Lag-in-frames 0 and
  // realtime keep the encoder from holding frames back for lookahead.
  return {"-hide_banner", "-loglevel", "error",
          "-f", "rawvideo", "-pix_fmt", "rgba",
          "-s:v", format("%dx%d", width, height),
          "-r", format("%d", f),
          "-i", "pipe:0",
          "-an",
          "-c:v", "libvpx",
          "-deadline", "realtime",
          "-cpu-used", "8",
          "-row-mt", "1",
          "-threads", "2",
          "-lag-in-frames", "0",
          "-error-resilient", "1",
          "-auto-alt-ref", "0",
          "-g", format("%d", g),
          "-b:v", format("%dk", b),
          "-minrate", format("%dk", b),
          "-maxrate", format("%dk", b),
          "-bufsize", format("%dk", 2 * b),
          "-f", "ivf", "pipe:1"};
}

FFmpegVP8Encoder::~FFmpegVP8Encoder() { close(); }

Result<std::unique_ptr<FFmpegVP8Encoder>> FFmpegVP8Encoder::start(std::shared_ptr<Logger> logger,
                                                                  const std::string& ffmpegPath, int width,
                                                                  int height, int fps, int bitrateKbps,
                                                                  std::span<const std::uint8_t> firstFrame,
                                                                  std::chrono::milliseconds startTimeout,
                                                                  std::stop_token stop) {
  const std::string path = trim(ffmpegPath);
  if (path.empty()) return Error("ffmpeg path is empty");
  // Sizes below 16 in either dimension are rejected before any process is started.
  if (width < 16 || height < 16) return errorf("invalid frame size: %dx%d", width, height);
  auto child = FFmpegChild::start(path, vp8EncoderArgs(width, height, fps, bitrateKbps));
  if (!child) return child.error();
  std::unique_ptr<FFmpegVP8Encoder> enc(new FFmpegVP8Encoder());
  // With no logger given, the process-wide logger is used.
  enc->logger_ = logger ? std::move(logger) : processLogger();
  enc->child_ = std::move(*child);

  // Drains before reading stderr so that ffmpeg's complete error text is attached to the failure.
  auto fail = [&](const Error& cause) -> Error {
    enc->child_->closeAndDrain();
    const std::string text = enc->child_->stderrText();
    if (text.empty()) return errorf("ffmpeg failed to start vp8 stream: %w", cause);
    return errorf("ffmpeg failed to start vp8 stream: %w: %s", cause, text);
  };

  // The header follows the first raw frame; reading it first would wait for ever.
  if (!firstFrame.empty()) {
    if (auto st = enc->child_->proc->writeAll(firstFrame); !st) return fail(st.error());
  }
  std::array<std::uint8_t, 32> header{};
  // Only this header read has a deadline. Frame reads later wait without one.
  if (auto st = readFullFd(enc->child_->proc->stdoutFd(), header, stop, Clock::now() + startTimeout); !st) {
    return fail(st.error());
  }
  if (std::memcmp(header.data(), "DKIF", 4) != 0) {
    enc->child_->closeAndDrain();
    // Quotes the first four bytes received so the message shows what came instead of the IVF
    // signature.
    const std::string sig = quote(std::string_view(reinterpret_cast<const char*>(header.data()), 4));
    const std::string text = enc->child_->stderrText();
    if (text.empty()) return Error("unexpected ffmpeg ivf header: " + sig);
    return Error("unexpected ffmpeg ivf header: " + sig + ", stderr: " + text);
  }
  return enc;
}

Status FFmpegVP8Encoder::writeRawRGBA(std::span<const std::uint8_t> rgba) {
  if (!child_) return Error("nil encoder");
  if (rgba.empty()) return okStatus();
  return child_->proc->writeAll(rgba);
}

Result<std::vector<std::uint8_t>> FFmpegVP8Encoder::readEncodedFrame(std::stop_token stop) {
  if (!child_) return Error("nil encoder");
  std::array<std::uint8_t, 12> header{};
  if (auto st = readFullFd(child_->proc->stdoutFd(), header, stop, kNoDeadline); !st) return st.error();
  // The first four bytes of the frame header are the little-endian size. The 8-byte timestamp that
  // follows is read but ignored.
  const std::uint32_t size = static_cast<std::uint32_t>(header[0]) | static_cast<std::uint32_t>(header[1]) << 8 |
                             static_cast<std::uint32_t>(header[2]) << 16 | static_cast<std::uint32_t>(header[3]) << 24;
  // The size is checked before allocating, so a corrupt header cannot request a huge buffer.
  if (size == 0 || size > kMaxEncodedFrameBytes) return errorf("invalid encoded frame size: %d", size);
  std::vector<std::uint8_t> frame(size);
  if (auto st = readFullFd(child_->proc->stdoutFd(), frame, stop, kNoDeadline); !st) return st.error();
  return frame;
}

void FFmpegVP8Encoder::close() {
  // call_once lets the destructor and explicit callers both call close safely. child_ is kept, so
  // stderrText still works after close.
  std::call_once(closeOnce_, [this] {
    if (child_) child_->proc->close();
  });
}

std::string FFmpegVP8Encoder::stderrText() const { return child_ ? child_->stderrText() : ""; }

// ---- VP8 decoder -----------------------------------------------------------

std::vector<std::string> vp8DecoderArgs() {
  // One thread on each side. The frame-threaded VP8 decoder holds back a
  // frame per thread, and the frame-threaded MJPEG encoder two more, before
  // either returns anything: on a live screen that is several frames of
  // delay. Single-threaded, each frame in gives its picture out at once
  // (measured: 4 frames behind as given, 2 with the decoder alone limited, 0
  // with both).
  return {"-hide_banner", "-loglevel", "error",
          "-f", "ivf", "-threads", "1", "-i", "pipe:0",
          "-an", "-f", "image2pipe", "-vcodec", "mjpeg", "-q:v", "5", "-threads", "1", "pipe:1"};
}

// Reserved once so that images of typical size append without reallocation.
JPEGStreamSplitter::JPEGStreamSplitter() { pending_.reserve(kSplitterInitialCapacity); }

void JPEGStreamSplitter::feed(std::span<const std::uint8_t> data, const OnImage& onImage) {
  pending_.insert(pending_.end(), data.begin(), data.end());
  static constexpr std::uint8_t kSOI[2] = {0xFF, 0xD8};
  static constexpr std::uint8_t kEOI[2] = {0xFF, 0xD9};
  for (;;) {
    // scanned_ == 0 means no start marker has been found yet in pending_.
    if (scanned_ == 0) {
      auto start = std::search(pending_.begin(), pending_.end(), std::begin(kSOI), std::end(kSOI));
      if (start == pending_.end()) {
        // Keeps only the tail, so a start marker split across two reads is still found.
        if (pending_.size() > 2) pending_.erase(pending_.begin(), pending_.end() - 2);
        break;
      }
      // Drops everything before the start marker, so pending_ always begins with FF D8 from here
      // on.
      pending_.erase(pending_.begin(), start);
      // Skips the start marker itself, so its D8 can never pair with a preceding byte as an end
      // marker.
      scanned_ = 2;
    }
    // Resume one byte early: an end marker may straddle two reads.
    const std::size_t from = std::max<std::size_t>(2, scanned_ - 1);
    auto end = std::search(pending_.begin() + static_cast<std::ptrdiff_t>(from), pending_.end(), std::begin(kEOI),
                           std::end(kEOI));
    if (end == pending_.end()) {
      // Records the progress made. For example, 10000 bytes pending with no end gives scanned_ =
      // 10000, and the next search starts at 9999.
      scanned_ = std::max<std::size_t>(2, pending_.size());
      break;
    }
    // The image includes the end marker. Bytes after it stay pending for the next loop iteration.
    std::vector<std::uint8_t> image(pending_.begin(), end + 2);
    pending_.erase(pending_.begin(), end + 2);
    scanned_ = 0;
    onImage(std::move(image));
  }
  // Applied after the loop, so it drops only an unfinished image, never a completed one.
  if (pending_.size() > kSplitterMaxPending) {
    pending_.clear();
    scanned_ = 0;
  }
}

FFmpegVP8Decoder::~FFmpegVP8Decoder() { close(); }

Result<std::unique_ptr<FFmpegVP8Decoder>> FFmpegVP8Decoder::start(std::shared_ptr<Logger> logger,
                                                                  const std::string& ffmpegPath) {
  const std::string path = trim(ffmpegPath);
  if (path.empty()) return Error("ffmpeg path is empty");
  auto child = FFmpegChild::start(path, vp8DecoderArgs());
  if (!child) return child.error();
  std::unique_ptr<FFmpegVP8Decoder> dec(new FFmpegVP8Decoder());
  dec->logger_ = logger ? std::move(logger) : processLogger();
  dec->child_ = std::move(*child);
  // The raw pointer kept for the writer lambda stays valid as long as child_ exists.
  Process* proc = dec->child_->proc.get();
  // Rate 30 sets the time base to 1/30, and writeVP8Frame's timestamps count in those units.
  if (auto st = writeIVFHeader([proc](std::span<const std::uint8_t> b) { return proc->writeAll(b); }, 4096, 4096, 30);
      !st) {
    // A failed header write kills the child and waits for stderr, so the message includes ffmpeg's
    // complete explanation.
    dec->child_->closeAndDrain();
    const std::string text = dec->child_->stderrText();
    if (text.empty()) return errorf("failed to initialize vp8 decoder: %w", st.error());
    return errorf("failed to initialize vp8 decoder: %w: %s", st.error(), text);
  }
  return dec;
}

Status FFmpegVP8Decoder::writeVP8Frame(std::span<const std::uint8_t> frame) {
  if (!child_) return Error("nil decoder");
  if (frame.empty()) return okStatus();
  // The lock keeps each frame's header and data together when there are concurrent writers, and
  // keeps timestamps in order.
  std::lock_guard lock(writeM_);
  Process* proc = child_->proc.get();
  auto st = writeIVFFrame([proc](std::span<const std::uint8_t> b) { return proc->writeAll(b); }, frame, nextTS_);
  // Only a successful write uses up a timestamp, so timestamps stay consecutive after a failed
  // write.
  if (st) ++nextTS_;
  return st;
}

Status FFmpegVP8Decoder::runJPEGReader(const OnFrame& onFrame) {
  if (!child_) return Error("decoder is not initialized");
  if (!onFrame) return Error("onFrame callback is nil");
  JPEGStreamSplitter splitter;
  std::vector<std::uint8_t> block(kSplitterReadBlock);
  for (;;) {
    auto n = child_->proc->read(block);
    if (!n) return n.error();
    // Zero bytes read means ffmpeg's output has ended. That is the orderly end after close.
    if (*n == 0) return okStatus();
    splitter.feed(std::span(block.data(), *n), [&](std::vector<std::uint8_t> image) {
      // If the JPEG header gives no size, the image is still delivered, with a default ImageSize.
      const auto size = jpegImageSize(image).value_or(ImageSize{});
      onFrame(std::move(image), size.width, size.height);
    });
  }
}

void FFmpegVP8Decoder::close() {
  std::call_once(closeOnce_, [this] {
    if (child_) child_->proc->close();
  });
}

std::string FFmpegVP8Decoder::stderrText() const { return child_ ? child_->stderrText() : ""; }

}  // namespace korvel

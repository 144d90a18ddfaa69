/*
 * Captures one display on a timer and streams it over an RTP track, either as JPEG files cut into
 * packets or as VP8 from an ffmpeg encoder process. If the encoder cannot start, the VP8 loop
 * switches the mode to JPEG and returns, and Run continues with the JPEG loop. SetParams may
 * change frame rate, quality and width while a loop runs, and each loop reads them once per frame.
 * Both modes advance the sequence number and timestamp through writeFrame.
 */
#include "video/sender.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "core/cancel.h"
#include "core/format.h"
#include "core/strings.h"
#include "rtc/track.h"

namespace korvel {

namespace {

int clampFPS(int fps) { return fps <= 0 ? 1 : std::min(fps, 60); }
int clampQuality(int q) { return std::clamp(q, 10, 95); }
int clampWidth(int w) { return std::clamp(w, 320, 8192); }

// An empty argument defers to KORVEL_VIDEO_CODEC. After trimming and lowercasing, anything but
// "jpeg", "h264" for instance, selects "vp8".
std::string requestedCodec(const std::string& codec) {
  std::string c = toLower(trim(codec));
  if (c.empty()) {
    const char* env = std::getenv("KORVEL_VIDEO_CODEC");
    c = toLower(trim(env != nullptr ? env : ""));
  }
  if (c.empty()) return "vp8";
  return c == "jpeg" ? "jpeg" : "vp8";
}

Clock::duration framePeriod(int fps) {
  // Example: 30 fps gives 33,333,333 ns; zero or negative counts as 1 fps.
  return std::chrono::nanoseconds(1'000'000'000LL / (fps > 0 ? fps : 1));
}

// Waits out the rest of a frame period; false when `stop` fired.
bool waitRestOfPeriod(std::stop_token stop, Clock::time_point start, int fps) {
  const auto left = framePeriod(fps) - (Clock::now() - start);
  // A frame that overran its period starts the next one at once, but still honours a stop.
  if (left <= Clock::duration::zero()) return !stop.stop_requested();
  return sleepFor(stop, left);
}

}  // namespace

RTPVideoSender::RTPVideoSender(std::shared_ptr<Logger> logger, RTPPacketWriter track, int displayID, int fps,
                               int quality, int maxWidth, const std::string& codec, const std::string& ffmpegPath)
    : logger_(logger ? std::move(logger) : processLogger()),
      track_(std::move(track)),
      displayID_(displayID),
      fps_(clampFPS(fps)),
      jpegQuality_(clampQuality(quality)),
      maxWidth_(clampWidth(maxWidth)) {
  // Writes a message to stderr and aborts the process.
  if (!track_) {
    std::fputs("RTPVideoSender: nil track\n", stderr);
    std::abort();
  }
  std::string mode = requestedCodec(codec);
  ffmpegPath_ = trim(ffmpegPath);
  if (ffmpegPath_.empty()) ffmpegPath_ = resolveFFmpegPath(logger_.get());
  // VP8 needs the ffmpeg process, so without one the mode becomes JPEG before any frame is sent.
  if (mode == "vp8" && ffmpegPath_.empty()) {
    logger_->warn("ffmpeg is not found; fallback to legacy jpeg stream",
                  {{"hint", "install ffmpeg or set KORVEL_FFMPEG_PATH"}});
    mode = "jpeg";
  }
  codecMode_ = mode;

  std::mt19937_64 rng(static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count()));
  // The starting sequence number and timestamp are random, seeded from the wall clock. r63 >> 31
  // keeps the top 32 of 63 random bits, so the timestamp spans the whole 32-bit range.
  seq_ = static_cast<std::uint16_t>(std::uniform_int_distribution<std::uint32_t>(0, 65534)(rng));
  const std::uint64_t r63 = rng() >> 1;
  ts_ = static_cast<std::uint32_t>(r63 >> 31);

  logger_->info("video sender initialized", {{"codec_mode", codecMode_}, {"ffmpeg", ffmpegPath_}});
}

RTPVideoSender::~RTPVideoSender() { closeEncoder(); }

std::unique_ptr<RTPVideoSender> NewRTPVideoSender(std::shared_ptr<Logger> logger, RTPPacketWriter track,
                                                  int displayID, int fps, int quality, int maxWidth,
                                                  const std::string& codec, const std::string& ffmpegPath) {
  return std::make_unique<RTPVideoSender>(std::move(logger), std::move(track), displayID, fps, quality, maxWidth,
                                          codec, ffmpegPath);
}

std::unique_ptr<RTPVideoSender> NewRTPVideoSender(std::shared_ptr<Logger> logger, std::shared_ptr<VideoTrack> track,
                                                  int displayID, int fps, int quality, int maxWidth,
                                                  const std::string& codec, const std::string& ffmpegPath) {
  RTPPacketWriter writer;
  if (track) writer = [track](const RTPPacket& p) { return track->WriteRTP(p); };
  return NewRTPVideoSender(std::move(logger), std::move(writer), displayID, fps, quality, maxWidth, codec,
                           ffmpegPath);
}

void RTPVideoSender::SetParams(int fps, int quality, int maxWidth) {
  // Zero or negative arguments keep the current value.
  if (fps > 0) fps_.store(std::min(fps, 60));
  if (quality > 0) jpegQuality_.store(clampQuality(quality));
  if (maxWidth > 0) maxWidth_.store(clampWidth(maxWidth));
}

StreamParams RTPVideoSender::Params() const { return {fps_.load(), jpegQuality_.load(), maxWidth_.load()}; }

std::string RTPVideoSender::Codec() const {
  std::lock_guard lock(modeMu_);
  // Guarded by modeMu_ because the VP8 loop may switch to JPEG while other threads query the
  // codec.
  const std::string mode = trim(codecMode_);
  return mode.empty() ? "jpeg" : mode;
}

void RTPVideoSender::setCodecMode(const std::string& mode) {
  std::lock_guard lock(modeMu_);
  codecMode_ = mode;
}

void RTPVideoSender::Run(std::stop_token stop) {
  // runVP8 returns either on stop or after falling back to JPEG. After a fallback the loop below
  // carries on in JPEG mode; after a stop it exits at once.
  if (Codec() == "vp8") runVP8(stop);
  while (!stop.stop_requested()) {
    const auto start = Clock::now();
    // Cancelled errors go unlogged, and any failure still waits out the period before the next
    // frame.
    if (auto st = captureAndSendFrameRTP(); !st && !st.error().is(ErrorKind::Cancelled)) {
      logger_->warn("failed to stream frame (rtp)", {{"error", st.error()}});
    }
    if (!waitRestOfPeriod(stop, start, fps_.load())) return;
  }
}

Result<std::optional<Rect>> RTPVideoSender::currentDisplayBounds() {
  const int count = NumActiveDisplays();
  if (count <= 0) return std::optional<Rect>();
  // An out-of-range displayID falls back to display 0. No active display gives an empty result,
  // which callers treat as nothing to send.
  const int index = displayID_ < 0 || displayID_ >= count ? 0 : displayID_;
  auto bounds = GetDisplayBounds(index);
  if (!bounds) return bounds.error();
  return std::optional<Rect>(*bounds);
}

Result<BGRXView> RTPVideoSender::captureBounds(const Rect& r) {
  // A capturer that died is dropped and reopened here, so capture recovers without restarting the
  // sender.
  if (capturer_ && !capturer_->alive()) capturer_.reset();
  if (!capturer_) {
    auto opened = ScreenCapturer::open();
    if (!opened) return opened.error();
    capturer_ = std::move(*opened);
  }
  return capturer_->captureBGRX(r);
}

Status RTPVideoSender::captureAndSendFrameRTP() {
  auto bounds = currentDisplayBounds();
  if (!bounds) return bounds.error();
  if (!*bounds) return okStatus();
  auto frame = captureBounds(**bounds);
  if (!frame) return frame.error();
  auto encoded = frameEncoder_.encodeJPEG(*frame, maxWidth_.load(), jpegQuality_.load());
  if (!encoded) return encoded.error();
  return sendFrameRTP(encoded->jpeg);
}

Status RTPVideoSender::writeFrame(std::span<const std::span<const std::uint8_t>> payloads, int fps) {
  const std::uint32_t step = rtpTimestampStep(fps);
  std::uint16_t seq = seq_;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    // Sequence numbers wrap from 65535 to 0. Every packet of the frame shares ts_, and only the
    // last carries the marker. seq_ and ts_ are stored only after all writes succeed, so a failed
    // write leaves both unchanged.
    if (auto st = track_(videoPacket(payloads[i], seq, ts_, i + 1 == payloads.size())); !st) return st;
    ++seq;
  }
  seq_ = seq;
  // Example: at 30 fps each frame advances the timestamp by 3000.
  ts_ += step;
  return okStatus();
}

Status RTPVideoSender::sendFrameRTP(std::span<const std::uint8_t> jpeg) {
  if (jpeg.empty()) return okStatus();
  const auto payloads = jpegPayloads(jpeg, payloadSize_);
  return writeFrame(payloads, fps_.load());
}

Status RTPVideoSender::sendVP8FrameRTP(std::span<const std::uint8_t> frame, int fps) {
  if (frame.empty()) return okStatus();
  const auto payloads = vp8Payloads(frame, payloadSize_);
  if (payloads.empty()) return okStatus();
  // These are views over the owned payload vectors, which stay alive until writeFrame returns.
  std::vector<std::span<const std::uint8_t>> views(payloads.begin(), payloads.end());
  return writeFrame(views, fps);
}

// ---- VP8 mode ---------------------------------------------------------------

Result<RTPVideoSender::RawFrame> RTPVideoSender::captureRGBAFrame() {
  auto bounds = currentDisplayBounds();
  if (!bounds) return bounds.error();
  if (!*bounds) return RawFrame{};
  auto frame = captureBounds(**bounds);
  if (!frame) return frame.error();
  auto rgba = frameEncoder_.toRGBA(*frame, maxWidth_.load());
  if (!rgba) return rgba.error();
  if (rgba->width <= 0 || rgba->height <= 0) return RawFrame{};
  return RawFrame{std::move(rgba->pixels), rgba->width, rgba->height};
}

// Any change of size, rate or bitrate restarts the encoder, and quality feeds the bitrate
// estimate. A newly started encoder is given the current frame, and *consumed tells the caller not
// to write that frame again.
Status RTPVideoSender::ensureVP8Encoder(int width, int height, int fps, int bitrateKbps,
                                        std::span<const std::uint8_t> frame, bool* consumed, std::stop_token stop) {
  *consumed = false;
  if (encoder_ && width == encW_ && height == encH_ && fps == encFPS_ && bitrateKbps == encBitrate_) {
    return okStatus();
  }
  closeEncoder();
  auto enc = FFmpegVP8Encoder::start(logger_, ffmpegPath_, width, height, fps, bitrateKbps, frame,
                                     kEncoderStartTimeout, stop);
  if (!enc) return enc.error();
  encoder_ = std::move(*enc);
  encW_ = width, encH_ = height, encFPS_ = fps, encBitrate_ = bitrateKbps;
  *consumed = true;
  logger_->info("vp8 encoder started",
                {{"width", width}, {"height", height}, {"fps", fps}, {"bitrate_kbps", bitrateKbps}});
  return okStatus();
}

void RTPVideoSender::closeEncoder() {
  if (encoder_) encoder_->close();
  encoder_.reset();
}

void RTPVideoSender::runVP8(std::stop_token stop) {
  while (!stop.stop_requested()) {
    const auto start = Clock::now();
    int fps = fps_.load();
    if (fps <= 0) fps = 1;

    auto frame = captureRGBAFrame();
    if (!frame) {
      logger_->warn("failed to capture frame for vp8", {{"error", frame.error()}});
    } else if (frame->width > 0 && frame->height > 0 && !frame->rgba.empty()) {
      const int bitrate = estimateVP8BitrateKbps(frame->width, frame->height, fps, jpegQuality_.load());
      bool consumed = false;
      if (auto st = ensureVP8Encoder(frame->width, frame->height, fps, bitrate, frame->rgba, &consumed, stop); !st) {
        closeEncoder();
        // A stop during the start only closes the encoder; any other start failure ends VP8 mode
        // for this sender.
        if (stop.stop_requested()) break;
        logger_->warn("failed to initialize vp8 encoder, fallback to legacy jpeg", {{"error", st.error()}});
        setCodecMode("jpeg");
        return;
      }
      // One frame in flight: ffmpeg answers each raw frame with one encoded
      // frame; a second raw frame written before reading the first answer can
      // fill both pipes and deadlock on a large key frame.
      if (!consumed) {
        if (auto st = encoder_->writeRawRGBA(frame->rgba); !st) {
          logger_->warn("vp8 encoder write failed", {{"error", st.error()}});
          // A failed write or read closes the encoder, so the next frame's ensureVP8Encoder finds
          // encoder_ empty and starts a new one.
          closeEncoder();
          continue;
        }
      }
      auto encoded = encoder_->readEncodedFrame(stop);
      if (!encoded) {
        closeEncoder();
        if (stop.stop_requested()) break;
        logger_->warn("vp8 encoder read failed", {{"error", encoded.error()}});
        continue;
      }
      // A send failure is only logged; the encoder keeps running.
      if (auto st = sendVP8FrameRTP(*encoded, fps); !st) {
        logger_->warn("failed to send vp8 frame", {{"error", st.error()}});
      }
    }
    if (!waitRestOfPeriod(stop, start, fps)) break;
  }
  closeEncoder();
}

}  // namespace korvel

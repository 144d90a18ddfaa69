/*
 * Reassembles the remote track's RTP packets into pictures and hands each one, as JPEG with its
 * size, to the frame store. The first non-empty payload fixes the mode. In JPEG mode, pieces are
 * joined per timestamp until the marker packet. In VP8 mode, packets pass through the frame
 * assembler into an ffmpeg decoder whose output thread stores the JPEGs it yields. storeFrame is
 * therefore reached from two threads.
 */
#include "video/receiver.h"

#include "core/strings.h"
#include "rtc/track.h"

namespace korvel {

bool looksLikeJPEGPayloadStart(std::span<const std::uint8_t> b) {
  return b.size() >= 2 && b[0] == 0xFF && b[1] == 0xD8;
}

bool looksLikeJPEG(std::span<const std::uint8_t> b) {
  return b.size() >= 4 && b[0] == 0xFF && b[1] == 0xD8 && b[b.size() - 2] == 0xFF && b[b.size() - 1] == 0xD9;
}

RTPJPEGReceiver::RTPJPEGReceiver(std::shared_ptr<Logger> logger, std::shared_ptr<FrameStore> store,
                                 std::optional<std::string> ffmpegPath)
    : logger_(logger ? std::move(logger) : processLogger()), store_(std::move(store)) {
  ffmpeg_ = ffmpegPath ? trim(*ffmpegPath) : resolveFFmpegPath(logger_.get());
  if (trim(ffmpeg_).empty()) {
    logger_->warn("ffmpeg not found; viewer will use legacy jpeg decoder only",
                  {{"hint", "install ffmpeg or set KORVEL_FFMPEG_PATH"}});
  }
}

RTPJPEGReceiver::~RTPJPEGReceiver() { stopDecoder(); }

std::unique_ptr<RTPJPEGReceiver> NewRTPJPEGReceiver(std::shared_ptr<Logger> logger, std::shared_ptr<FrameStore> store) {
  return std::make_unique<RTPJPEGReceiver>(std::move(logger), std::move(store));
}

std::string RTPJPEGReceiver::mode() const {
  switch (modeState_.load()) {
    case 1: return "jpeg";
    case 2: return "vp8";
    default: return "";
  }
}

void RTPJPEGReceiver::Run(std::stop_token stop, const RTPPacketReader& track) {
  if (!track || !store_) return;
  while (!stop.stop_requested()) {
    auto packet = track(stop);
    if (!packet) break;
    handleAdaptiveRTP(*packet);
  }
  stopDecoder();
}

void RTPJPEGReceiver::Run(std::stop_token stop, const std::shared_ptr<RemoteTrack>& track) {
  if (!track) return;
  setOnFrameSize([track](int w, int h) { track->ReportFrameSize(w, h); });
  Run(stop, [track](std::stop_token st) { return track->ReadRTP(st); });
}

// Closing first ends the decoder's output so the join can return. The reset comes only after the
// join because the output thread holds a raw pointer to the decoder.
void RTPJPEGReceiver::stopDecoder() {
  if (vp8Dec_) vp8Dec_->close();
  if (decoderOutput_.joinable()) decoderOutput_.join();
  vp8Dec_.reset();
}

void RTPJPEGReceiver::storeFrame(std::vector<std::uint8_t> jpeg, int width, int height) {
  store_->SetFrame(jpeg, width, height);
  if (onFrameSize_) onFrameSize_(width, height);
}

void RTPJPEGReceiver::handleAdaptiveRTP(const RTPPacket& packet) {
  if (packet.Payload.empty()) return;
  // A payload beginning FF D8, or having no ffmpeg path, picks JPEG. Otherwise a VP8 decoder is
  // started, and JPEG is used if that fails.
  if (modeState_.load() == 0) {
    if (looksLikeJPEGPayloadStart(packet.Payload) || trim(ffmpeg_).empty()) {
      modeState_ = 1;
      logger_->info("receiver selected legacy jpeg mode");
    } else if (auto st = startDecoder(); !st) {
      logger_->warn("failed to start vp8 decoder; fallback to jpeg", {{"error", st.error()}});
      modeState_ = 1;
    } else {
      modeState_ = 2;
      logger_->info("receiver selected vp8 mode");
    }
  }
  if (modeState_.load() == 2) {
    handleVP8(packet);
  } else {
    handleJPEG(packet);
  }
}

void RTPJPEGReceiver::handleJPEG(const RTPPacket& packet) {
  if (packet.Payload.empty()) return;
  lastPktAt_ = std::chrono::steady_clock::now();
  // A curTS_ of 0 means no frame is in progress. A new timestamp discards the unfinished pieces of
  // the previous frame.
  if (curTS_ == 0) {
    curTS_ = packet.Timestamp;
  } else if (packet.Timestamp != curTS_) {
    frameBuf_.clear();  // the previous frame lost its marker packet
    curTS_ = packet.Timestamp;
  }
  // An oversized frame is dropped and counted. Its remaining packets start a fresh buffer that
  // later fails the JPEG check, since it lacks FF D8.
  if (frameBuf_.size() + packet.Payload.size() > kMaxJPEGFrameBytes) {
    frameBuf_.clear();
    curTS_ = 0;
    ++dropFrames_;
    return;
  }
  frameBuf_.insert(frameBuf_.end(), packet.Payload.begin(), packet.Payload.end());
  if (!packet.Marker) return;
  std::vector<std::uint8_t> frame;
  frame.swap(frameBuf_);
  // Swapping passes the bytes on without copying, and the reserve spares the next frame from
  // regrowing the buffer.
  frameBuf_.reserve(frame.size());
  curTS_ = 0;
  if (!looksLikeJPEG(frame)) {
    ++dropFrames_;
    return;
  }
  // A header libjpeg-turbo cannot read still stores the frame, with size 0x0.
  const auto size = jpegImageSize(frame).value_or(ImageSize{});
  storeFrame(std::move(frame), size.width, size.height);
}

Status RTPJPEGReceiver::startDecoder() {
  auto dec = FFmpegVP8Decoder::start(logger_, ffmpeg_);
  if (!dec) return dec.error();
  vp8Dec_ = std::move(*dec);
  FFmpegVP8Decoder* d = vp8Dec_.get();
  decoderOutput_ = std::thread([this, d] {
    auto st = d->runJPEGReader(
        [this](std::vector<std::uint8_t> jpeg, int w, int h) { storeFrame(std::move(jpeg), w, h); });
    if (!st) logger_->warn("vp8 decoder output reader stopped", {{"error", st.error()}});
  });
  return okStatus();
}

std::optional<ImageSize> vp8KeyFrameSize(std::span<const std::uint8_t> f) {
  // Key frame: bit 0 of the frame tag clear, start code 9D 01 2A, then two
  // 14-bit sizes with 2-bit scaling in the top bits.
  if (f.size() < 10 || (f[0] & 0x01) != 0 || f[3] != 0x9D || f[4] != 0x01 || f[5] != 0x2A) return std::nullopt;
  // Example: bytes 80 07 38 04 give 1920 and 1080. The top two bits of each field, the scaling,
  // are masked off.
  return ImageSize{(f[6] | f[7] << 8) & 0x3FFF, (f[8] | f[9] << 8) & 0x3FFF};
}

void RTPJPEGReceiver::handleVP8(const RTPPacket& packet) {
  if (!vp8Dec_) return;
  vp8SB_.push(packet);
  // One packet may complete several frames or none; each is written in order.
  while (auto frame = vp8SB_.pop()) {
    if (frame->empty()) continue;
    if (auto size = vp8KeyFrameSize(*frame)) {
      // ffmpeg keeps its output at the first picture's size and would scale
      // every later picture to it; a new size needs a new decoder.
      if (vp8Size_ && (vp8Size_->width != size->width || vp8Size_->height != size->height)) {
        stopDecoder();
        if (auto st = startDecoder(); !st) {
          logger_->warn("failed to restart vp8 decoder", {{"error", st.error()}});
          return;
        }
      }
      // The first key frame only records its size, so the decoder started in handleAdaptiveRTP
      // keeps serving it.
      vp8Size_ = size;
    }
    if (auto st = vp8Dec_->writeVP8Frame(*frame); !st) {
      logger_->warn("failed to push vp8 frame to decoder", {{"error", st.error()}});
      return;
    }
  }
}

}  // namespace korvel

// The viewer's video receiver: reads the RTP packets of the remote video
// track and puts every complete picture, as a JPEG image, into the frame
// store. Whether the host sends JPEG files or VP8 is decided once, from the
// first payload; VP8 is decoded to JPEG by an ffmpeg process.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/logger.h"
#include "rtc/rtp.h"
#include "video/ffmpeg.h"
#include "video/frame_store.h"
#include "video/imaging.h"
#include "video/vp8_assembler.h"

namespace korvel {

class RemoteTrack;

// Blocks for the next packet of the remote track; an error ends the reading.
using RTPPacketReader = std::function<Result<RTPPacket>(std::stop_token)>;

inline constexpr std::size_t kMaxJPEGFrameBytes = 26214400;

// The picture size a VP8 key frame declares; none for other frames.
std::optional<ImageSize> vp8KeyFrameSize(std::span<const std::uint8_t> frame);

// True when there are at least 2 bytes and they begin FF D8.
bool looksLikeJPEGPayloadStart(std::span<const std::uint8_t> b);
// True when there are at least 4 bytes, beginning FF D8 and ending FF D9.
bool looksLikeJPEG(std::span<const std::uint8_t> b);

class RTPJPEGReceiver {
 public:
  // Use NewRTPJPEGReceiver. `ffmpegPath` none means the usual search.
  RTPJPEGReceiver(std::shared_ptr<Logger> logger, std::shared_ptr<FrameStore> store,
                  std::optional<std::string> ffmpegPath = std::nullopt);
  ~RTPJPEGReceiver();
  RTPJPEGReceiver(const RTPJPEGReceiver&) = delete;
  RTPJPEGReceiver& operator=(const RTPJPEGReceiver&) = delete;

  // Reads packets until `stop` fires or a read fails, then stops the decoder.
  void Run(std::stop_token stop, const RTPPacketReader& track);
  // The same on the peer link's remote track, reporting each picture's size
  // to it for the statistics.
  void Run(std::stop_token stop, const std::shared_ptr<RemoteTrack>& track);

  // Per-packet steps, called only from Run (and tests).
  void handleAdaptiveRTP(const RTPPacket& packet);
  void handleJPEG(const RTPPacket& packet);
  void handleVP8(const RTPPacket& packet);

  // Called with the size of each picture stored (from the reading task or the
  // decoder's output task).
  void setOnFrameSize(std::function<void(int width, int height)> fn) { onFrameSize_ = std::move(fn); }

  // "" until the first payload, then "jpeg" or "vp8".
  std::string mode() const;
  std::uint64_t dropFrames() const { return dropFrames_.load(); }
  // Stops the decoder and its output task; Run does this when it ends.
  void stopDecoder();

 private:
  void storeFrame(std::vector<std::uint8_t> jpeg, int width, int height);
  Status startDecoder();

  std::shared_ptr<Logger> logger_;
  std::shared_ptr<FrameStore> store_;
  std::string ffmpeg_;
  std::function<void(int, int)> onFrameSize_;

  // Confined to the Run task.
  std::uint32_t curTS_ = 0;
  std::chrono::steady_clock::time_point lastPktAt_{};
  std::vector<std::uint8_t> frameBuf_;
  std::atomic<std::uint64_t> dropFrames_{0};
  std::atomic<int> modeState_{0};  // 0 undecided, 1 jpeg, 2 vp8
  VP8FrameAssembler vp8SB_{128};
  std::unique_ptr<FFmpegVP8Decoder> vp8Dec_;
  std::optional<ImageSize> vp8Size_;  // of the last key frame
  std::thread decoderOutput_;
};

std::unique_ptr<RTPJPEGReceiver> NewRTPJPEGReceiver(std::shared_ptr<Logger> logger, std::shared_ptr<FrameStore> store);

}  // namespace korvel

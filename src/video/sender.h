// The host's video sender: captures one display, encodes each frame as a
// JPEG file or, through an ffmpeg process, as VP8, and writes the RTP packets
// to the outgoing video track. One per viewer connection; Run streams until
// its stop token fires while SetParams may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/logger.h"
#include "rtc/rtp.h"
#include "video/display.h"
#include "video/ffmpeg.h"
#include "video/imaging.h"
#include "video/packetizer.h"

namespace korvel {

class VideoTrack;

// Where the packets go: one call per packet, returning the write error. The
// peer link's VideoTrack is adapted to this; tests and benchmarks pass their
// own sinks.
using RTPPacketWriter = std::function<Status(const RTPPacket&)>;

struct StreamParams {
  int fps = 0;
  int quality = 0;
  int maxWidth = 0;
};

class RTPVideoSender {
 public:
  // Use NewRTPVideoSender.
  RTPVideoSender(std::shared_ptr<Logger> logger, RTPPacketWriter track, int displayID, int fps, int quality,
                 int maxWidth, const std::string& codec, const std::string& ffmpegPath);
  ~RTPVideoSender();
  RTPVideoSender(const RTPVideoSender&) = delete;
  RTPVideoSender& operator=(const RTPVideoSender&) = delete;

  // Values of 0 or less leave their parameter unchanged; the others are
  // clamped (fps to 60, quality to 10..95, width to 320..8192).
  void SetParams(int fps, int quality, int maxWidth);
  StreamParams Params() const;
  // "jpeg" or "vp8".
  std::string Codec() const;

  // Streams until `stop` fires. In "vp8" mode a failed encoder start switches
  // the sender to "jpeg" for good.
  void Run(std::stop_token stop);

  // One JPEG frame: captured, encoded, sent. No display: nothing, no error.
  Status captureAndSendFrameRTP();
  // Cuts a JPEG file into packets and writes them; on a write error the rest
  // is not sent and the counters stay as they were before the frame.
  Status sendFrameRTP(std::span<const std::uint8_t> jpeg);
  // Same for an encoded VP8 frame, with the RFC 7741 descriptors.
  Status sendVP8FrameRTP(std::span<const std::uint8_t> frame, int fps);

  // The next sequence number and the next frame's timestamp (tests set them
  // to reach the wrap-around).
  std::uint16_t nextSequence() const { return seq_; }
  std::uint32_t nextTimestamp() const { return ts_; }
  void setRTPCounters(std::uint16_t seq, std::uint32_t ts) {
    seq_ = seq;
    ts_ = ts;
  }
  const std::string& ffmpegPath() const { return ffmpegPath_; }

 private:
  struct RawFrame {
    std::vector<std::uint8_t> rgba;
    int width = 0;
    int height = 0;
  };

  void runVP8(std::stop_token stop);
  Result<RawFrame> captureRGBAFrame();
  // Starts an encoder unless one runs with these values. A new encoder
  // consumes `frame` as its first input; `consumed` says so.
  Status ensureVP8Encoder(int width, int height, int fps, int bitrateKbps, std::span<const std::uint8_t> frame,
                          bool* consumed, std::stop_token stop);
  void closeEncoder();
  // The display to capture now, or none (zero displays).
  Result<std::optional<Rect>> currentDisplayBounds();
  Result<BGRXView> captureBounds(const Rect& r);
  // Writes one frame's payloads as consecutive packets of one timestamp.
  Status writeFrame(std::span<const std::span<const std::uint8_t>> payloads, int fps);
  void setCodecMode(const std::string& mode);

  std::shared_ptr<Logger> logger_;
  RTPPacketWriter track_;
  int displayID_;
  std::atomic<std::int32_t> fps_;
  std::atomic<std::int32_t> jpegQuality_;
  std::atomic<std::int32_t> maxWidth_;
  const int payloadSize_ = kRTPPayloadSize;
  std::uint16_t seq_ = 0;
  std::uint32_t ts_ = 0;
  mutable std::mutex modeMu_;
  std::string codecMode_;
  std::string ffmpegPath_;

  // Confined to the Run task.
  std::unique_ptr<ScreenCapturer> capturer_;
  FrameEncoder frameEncoder_;
  std::unique_ptr<FFmpegVP8Encoder> encoder_;
  int encW_ = 0, encH_ = 0, encFPS_ = 0, encBitrate_ = 0;
};

// Aborts with "RTPVideoSender: nil track" when `track` is empty. A null
// logger means the process logger.
std::unique_ptr<RTPVideoSender> NewRTPVideoSender(std::shared_ptr<Logger> logger, RTPPacketWriter track,
                                                  int displayID, int fps, int quality, int maxWidth,
                                                  const std::string& codec, const std::string& ffmpegPath);
// The same, writing to the peer link's outgoing video track.
std::unique_ptr<RTPVideoSender> NewRTPVideoSender(std::shared_ptr<Logger> logger, std::shared_ptr<VideoTrack> track,
                                                  int displayID, int fps, int quality, int maxWidth,
                                                  const std::string& codec, const std::string& ffmpegPath);

}  // namespace korvel

// One WebRTC peer connection of a session (GStreamer webrtcbin), with its
// single reliable data channel "control": signalling of descriptions and
// candidates through the session's callback, early remote candidates kept
// until the remote description is set, a queue of received messages, a
// one-time open signal and flow-controlled sends. The video seams (local
// track, receive-only transceiver, remote tracks) and the statistics snapshot
// live here too.
//
// Threads: webrtcbin calls us on its own threads. Those calls only forward
// into our queues; one worker thread per peer makes the callbacks
// (sendSignal, OnTrack) and logs, so a slow callback never stalls GStreamer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/logger.h"
#include "core/queue.h"
#include "rtc/config.h"
#include "rtc/once_signal.h"
#include "rtc/stats.h"
#include "rtc/track.h"

namespace korvel {

// Sends one signalling message: type ("offer", "answer", "ice") and payload,
// {"sdp": ...} for descriptions and {"candidate", "sdpMid"?, "sdpMLineIndex"?}
// for candidates (absent optional keys left out). Returns the write error.
using SignalSender = std::function<Status(const std::string& type, const nlohmann::json& payload)>;

// One received data-channel message.
struct DataMessage {
  bool IsText = false;
  std::vector<std::uint8_t> Data;

  std::string_view text() const {
    return {reinterpret_cast<const char*>(Data.data()), Data.size()};
  }
};

class Peer;
using PeerPtr = std::shared_ptr<Peer>;

// Capacity of the received-message queue; further messages are dropped with a
// warning while it is full. It holds every chunk of the largest file a transfer
// may carry (65535 chunks) plus its control messages, so a reader that pauses
// never loses file data; receiving still never blocks the data-channel thread,
// which also serves our own sends.
inline constexpr std::size_t kPeerMessageQueueCapacity = 65536 + 64;
// Time limit for ICE gathering before an offer or answer is sent.
inline constexpr std::chrono::seconds kGatheringTimeout{10};

// Creates the peer connection with the ICE servers of `config`. Fails when
// GStreamer or webrtcbin is missing or the configuration is refused (for
// example a malformed ICE server URL).
Result<PeerPtr> NewPeer(const std::string& role, std::shared_ptr<Logger> logger, SignalSender sendSignal,
                        const WebRTCConfig& config);

namespace rtcimpl {
struct PeerImpl;
}

class Peer {
 public:
  ~Peer();  // closes the connection
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Viewer side: creates the "control" data channel, makes the offer, waits
  // up to 10 s for ICE gathering and sends "offer" with the complete SDP.
  Status StartOffer();

  // Called after the remote offer is set and before the answer is made; the
  // host adds its video track here.
  using Prepare = std::function<Status(Peer&)>;
  // Applies the remote offer, adds the candidates kept so far, calls
  // `prepare` (may be empty), answers, waits for gathering, sends "answer".
  Status HandleOfferWith(const std::string& sdp, const Prepare& prepare);
  Status HandleOffer(const std::string& sdp) { return HandleOfferWith(sdp, nullptr); }

  // Applies the remote answer and then the candidates kept so far.
  Status HandleAnswer(const std::string& sdp);

  // Applies a remote candidate, or keeps it until the remote description is
  // set. An empty candidate (end of candidates) is accepted and ignored.
  // Fails on a malformed candidate line and once the peer is closed.
  Status AddICE(const std::string& candidate, const std::optional<std::string>& sdpMid,
                const std::optional<std::uint16_t>& sdpMLineIndex);

  // Send one text or binary message on the data channel. Errors: "data
  // channel is not ready" before a channel exists, "data channel is not open"
  // while it is connecting, closing or closed.
  //
  // A message may hold at most 64 KiB (the stack refuses larger ones).
  //
  // Flow control: while the channel's buffered amount is above a high-water
  // mark the call waits until the stack drains it below the low-water mark,
  // the channel closes or `stop` fires (then the cancellation error). Without
  // this, a large file transfer would hold the whole file in the send buffer.
  Status SendText(std::string_view text, std::stop_token stop = {});
  Status SendBinary(std::span<const std::uint8_t> data, std::stop_token stop = {});

  // Received messages, in order, 256 at most waiting; closed by Close().
  Queue<DataMessage>& Messages();
  // Raised once, when the data channel first opens.
  OnceSignal& Opened();

  // The data channel's bytes queued but not yet sent (0 without a channel).
  std::uint64_t BufferedAmount() const;

  // Host side, from the Prepare callback of HandleOfferWith: adds the
  // outgoing video track (VP8/90000, track id "video", stream id "screen")
  // with the payload type the remote offer gave VP8. A second call returns
  // the same track.
  Result<std::shared_ptr<VideoTrack>> AddVideoTrack();

  // Viewer side, before StartOffer: adds a receive-only video transceiver
  // (VP8/90000).
  Status AddRecvOnlyVideoTransceiver();

  // Called (on the peer's worker thread) for each remote track that arrives.
  // Set it before the offer or answer is made.
  using TrackHandler = std::function<void(std::shared_ptr<RemoteTrack>)>;
  void OnTrack(TrackHandler handler);

  // A statistics snapshot (see rtc/stats.h).
  Result<StatsReport> GetStats();

  // The connection's standard state name: "new", "connecting", "connected",
  // "disconnected", "failed" or "closed".
  std::string ConnectionState() const;

  // Closes the connection, the data channel, the tracks and the message
  // queue. A second call does nothing and succeeds.
  Status Close();

  const std::string& Role() const;

 private:
  friend Result<PeerPtr> NewPeer(const std::string&, std::shared_ptr<Logger>, SignalSender,
                                 const WebRTCConfig&);
  explicit Peer(std::unique_ptr<rtcimpl::PeerImpl> impl);
  std::unique_ptr<rtcimpl::PeerImpl> impl_;
};

}  // namespace korvel

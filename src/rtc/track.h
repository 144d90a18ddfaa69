// The two video seams of a peer connection: the local track the host writes
// its RTP packets to, and the remote track the viewer reads them from.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>

#include "core/error.h"
#include "rtc/rtp.h"

namespace korvel {

namespace rtcimpl {
struct LocalTrackState;
struct RemoteTrackState;
}  // namespace rtcimpl

// The outgoing video track: declared as VP8 at 90000 Hz, track id "video",
// stream id "screen", whatever the payload really is. Created by
// Peer::AddVideoTrack.
//
// webrtcbin has no pacer: writing a whole frame's packets at once overflows
// the receiver's socket buffer. Writes therefore go into a bounded pacing
// queue; a pacer thread spreads each frame's packets over most of the frame
// interval (estimated from the RTP timestamps). When the queue is full the
// packet is discarded and counted (the statistics' "packets discarded on
// send"); the write still succeeds, as a send into a full socket would.
//
// Thread-safe; may outlive its Peer (writes then fail).
class VideoTrack {
 public:
  explicit VideoTrack(std::shared_ptr<rtcimpl::LocalTrackState> state);
  ~VideoTrack();
  VideoTrack(const VideoTrack&) = delete;
  VideoTrack& operator=(const VideoTrack&) = delete;

  // Queues one packet. The track replaces the payload type with the one
  // negotiated for the track and the SSRC with its own; marker, sequence
  // number, timestamp and payload pass through unchanged. Fails with
  // "video track is closed" (kind Closed) once the peer is closed.
  Status WriteRTP(const RTPPacket& packet);
  // Same, for a packet already in wire form (header rules as above).
  Status Write(std::span<const std::uint8_t> rtpBytes);

  std::string ID() const { return "video"; }
  std::string StreamID() const { return "screen"; }
  std::string MimeType() const { return "video/VP8"; }
  std::uint32_t ClockRate() const { return 90000; }
  // The payload type negotiated for the track (taken from the remote offer).
  std::uint8_t PayloadType() const;
  std::uint32_t SSRC() const;

  // Counters since creation.
  std::uint64_t PacketsSent() const;       // handed to the connection
  std::uint64_t BytesSent() const;         // RTP bytes handed to the connection
  std::uint32_t PacketsDiscarded() const;  // dropped because the pacing queue was full

 private:
  std::shared_ptr<rtcimpl::LocalTrackState> state_;
};

// The remote video track, handed to the Peer::OnTrack callback.
// Thread-safe; ReadRTP is meant for one reader task.
class RemoteTrack {
 public:
  explicit RemoteTrack(std::shared_ptr<rtcimpl::RemoteTrackState> state);
  ~RemoteTrack();
  RemoteTrack(const RemoteTrack&) = delete;
  RemoteTrack& operator=(const RemoteTrack&) = delete;

  std::string Kind() const;   // "video"
  std::string Codec() const;  // MIME type of the negotiated codec, "video/VP8"
  std::uint8_t PayloadType() const;

  // Blocks for the next RTP packet of the track (header fields and payload,
  // byte-exact as the far end wrote them, after the jitter buffer). Fails
  // with "remote track is closed" (kind Closed) when the track or the peer is
  // closed, or with the cancellation error when `stop` fires.
  Result<RTPPacket> ReadRTP(std::stop_token stop = {});

  // The receiver reports the size of each frame it decodes; the statistics'
  // frame width and height come from here.
  void ReportFrameSize(int width, int height);

  // Counters since the track arrived.
  std::uint64_t PacketsReceived() const;
  std::uint64_t BytesReceived() const;  // RTP payload + header bytes
  std::uint32_t FramesReceived() const;  // packets with the marker bit
  std::uint64_t PacketsDropped() const;  // read queue overflow (reader too slow)

 private:
  std::shared_ptr<rtcimpl::RemoteTrackState> state_;
};

}  // namespace korvel

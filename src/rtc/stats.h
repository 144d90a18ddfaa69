// A snapshot of a peer connection's statistics, with the entries and fields
// the quality adaptation and the viewer figures read.
//
// webrtcbin 1.22 reports much less than a browser does, so the snapshot is
// assembled from its report plus our own counters; each field says where it
// comes from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvel {

struct CandidatePairStats {
  std::string ID;
  // True, with State "succeeded", for the pair carrying the connection once
  // the ICE connection state is connected or completed (webrtcbin reports
  // neither field).
  bool Nominated = false;
  std::string State;  // "succeeded", "in-progress" or "failed"
  // Our own counters: data-channel payload bytes plus RTP bytes sent and
  // received through this peer.
  std::uint64_t BytesSent = 0;
  std::uint64_t BytesReceived = 0;
  // Seconds; from the remote-inbound RTP entry of the video sender (RTCP
  // receiver reports of the far end). 0 when none is known: a receive-only
  // side sends no media, so nobody reports a round trip to it.
  double CurrentRoundTripTime = 0;
  // Always 0: webrtcbin has no bandwidth estimator.
  double AvailableOutgoingBitrate = 0;
  // Packets the video track's pacer dropped on overflow.
  std::uint32_t PacketsDiscardedOnSend = 0;
  // From webrtcbin's pair entry, with the local/remote labelling put right.
  std::string LocalCandidateID;
  std::string RemoteCandidateID;
};

struct CandidateStats {
  std::string ID;
  std::string CandidateType;  // "host", "srflx", "prflx" or "relay"
  bool Remote = false;
};

struct CodecStats {
  std::string ID;
  std::string MimeType;  // "video/VP8"
};

struct InboundRTPStats {
  std::string ID;
  std::string Kind;  // "video"
  std::string CodecID;
  // webrtcbin's inbound entry when it has one, else our own count.
  std::uint64_t PacketsReceived = 0;
  std::int64_t PacketsLost = 0;  // webrtcbin (may be negative: duplicates)
  std::uint64_t BytesReceived = 0;
  // Our own: frames completed (marker bits) and the size the receiver last
  // reported through RemoteTrack::ReportFrameSize.
  std::uint32_t FramesDecoded = 0;
  std::uint32_t FrameWidth = 0;
  std::uint32_t FrameHeight = 0;
};

struct StatsReport {
  std::vector<CandidatePairStats> CandidatePairs;
  std::vector<CandidateStats> Candidates;
  std::vector<CodecStats> Codecs;
  std::vector<InboundRTPStats> InboundRTP;
};

}  // namespace korvel

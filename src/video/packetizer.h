// RTP packets of the video track. A JPEG frame is cut into plain 1200-byte
// pieces with no payload header (the receiver finds frames by timestamp and
// marker); a VP8 frame gets the one-byte RFC 7741 descriptor on each piece.
// Both share the header rules: version 2, payload type 96 (the track puts in
// the negotiated one), consecutive sequence numbers, one timestamp per frame,
// marker on the last packet.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "rtc/rtp.h"

namespace korvel {

inline constexpr int kRTPPayloadSize = 1200;
inline constexpr std::uint8_t kVideoPayloadType = 96;
inline constexpr std::uint8_t kVP8StartOfPartition = 0x10;

// 90000 / fps, or 3000 when that is 0.
std::uint32_t rtpTimestampStep(int fps);

// The payloads of one JPEG frame: consecutive pieces of `maxPayload` bytes
// (at least 256), the last one holding the rest.
std::vector<std::span<const std::uint8_t>> jpegPayloads(std::span<const std::uint8_t> jpeg, int maxPayload);

// The payloads of one VP8 frame without picture IDs: a descriptor byte (0x10
// on the first, 0x00 on the others) and up to maxPayload - 1 frame bytes
// each; maxPayload is at least 400.
std::vector<std::vector<std::uint8_t>> vp8Payloads(std::span<const std::uint8_t> frame, int maxPayload);

// One packet of a frame: payload type 96, marker on the last.
RTPPacket videoPacket(std::span<const std::uint8_t> payload, std::uint16_t seq, std::uint32_t ts, bool last);

}  // namespace korvel

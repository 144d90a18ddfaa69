// One RTP packet as our own code builds and reads it: the fields of the fixed
// RTP header (RFC 3550) and the payload. Serialisation, encryption and RTCP are
// the WebRTC stack's business.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"

namespace korvel {

struct RTPPacket {
  bool Marker = false;
  std::uint8_t PayloadType = 0;
  std::uint16_t SequenceNumber = 0;
  std::uint32_t Timestamp = 0;
  std::uint32_t SSRC = 0;
  std::vector<std::uint8_t> Payload;
};

// The packet as wire bytes: version 2, no padding, no extension, no CSRCs.
std::vector<std::uint8_t> MarshalRTP(const RTPPacket& packet);

// Reads a wire packet; CSRCs and a header extension are skipped, padding is
// removed. Errors on anything shorter than its header claims or not version 2.
Result<RTPPacket> ParseRTP(std::span<const std::uint8_t> bytes);

}  // namespace korvel

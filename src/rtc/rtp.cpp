/*
 * Converts between RTPPacket and wire bytes. MarshalRTP writes a fixed 12-byte big-endian header
 * and then the payload. ParseRTP reads that header back, skips any CSRC list and header extension,
 * and strips padding.
 */
#include "rtc/rtp.h"

namespace korvel {

std::vector<std::uint8_t> MarshalRTP(const RTPPacket& p) {
  std::vector<std::uint8_t> out(12 + p.Payload.size());
  // 0x80 is version 2 with the padding, extension and CSRC-count bits all clear.
  out[0] = 0x80;
  out[1] = static_cast<std::uint8_t>((p.Marker ? 0x80 : 0) | (p.PayloadType & 0x7f));
  out[2] = static_cast<std::uint8_t>(p.SequenceNumber >> 8);
  out[3] = static_cast<std::uint8_t>(p.SequenceNumber);
  for (int i = 0; i < 4; ++i) {
    // Big-endian: i = 0 takes bits 31..24 and i = 3 takes bits 7..0.
    out[4 + i] = static_cast<std::uint8_t>(p.Timestamp >> (24 - 8 * i));
    out[8 + i] = static_cast<std::uint8_t>(p.SSRC >> (24 - 8 * i));
  }
  std::copy(p.Payload.begin(), p.Payload.end(), out.begin() + 12);
  return out;
}

Result<RTPPacket> ParseRTP(std::span<const std::uint8_t> b) {
  if (b.size() < 12) return Error("rtp packet too short");
  if ((b[0] >> 6) != 2) return Error("rtp packet is not version 2");
  const bool padding = (b[0] & 0x20) != 0;
  const bool extension = (b[0] & 0x10) != 0;
  const std::size_t csrcCount = b[0] & 0x0f;
  RTPPacket p;
  p.Marker = (b[1] & 0x80) != 0;
  p.PayloadType = b[1] & 0x7f;
  p.SequenceNumber = static_cast<std::uint16_t>((b[2] << 8) | b[3]);
  p.Timestamp = (std::uint32_t(b[4]) << 24) | (std::uint32_t(b[5]) << 16) | (std::uint32_t(b[6]) << 8) | b[7];
  p.SSRC = (std::uint32_t(b[8]) << 24) | (std::uint32_t(b[9]) << 16) | (std::uint32_t(b[10]) << 8) | b[11];
  std::size_t offset = 12 + 4 * csrcCount;
  if (b.size() < offset) return Error("rtp packet too short for its csrc list");
  if (extension) {
    if (b.size() < offset + 4) return Error("rtp packet too short for its header extension");
    // Bytes 2..3 of the extension give its length in 32-bit words, not counting its own 4-byte
    // header; for example, with no CSRCs and 2 words, offset goes from 12 to 24.
    const std::size_t words = (std::size_t(b[offset + 2]) << 8) | b[offset + 3];
    offset += 4 + 4 * words;
    if (b.size() < offset) return Error("rtp packet too short for its header extension");
  }
  std::size_t end = b.size();
  if (padding) {
    const std::size_t pad = b[end - 1];
    // The last byte counts the padding bytes, itself included; zero, or more bytes than follow the
    // header, is refused.
    if (pad == 0 || end - offset < pad) return Error("rtp packet has invalid padding");
    end -= pad;
  }
  p.Payload.assign(b.begin() + offset, b.begin() + end);
  return p;
}

}  // namespace korvel

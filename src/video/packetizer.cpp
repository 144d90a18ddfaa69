/*
 * Cuts one encoded frame into RTP payloads and wraps each payload in a packet. The caller numbers
 * the packets and must keep the JPEG bytes alive, since JPEG pieces are views into them.
 */
#include "video/packetizer.h"

#include <algorithm>

namespace korvel {

std::uint32_t rtpTimestampStep(int fps) {
  const std::uint32_t step = fps > 0 ? 90000u / static_cast<std::uint32_t>(fps) : 0;
  // Uses the 90 kHz video clock: 30 fps gives 3000. A non-positive fps, or one above 90000, yields
  // 0 and falls back to 3000.
  return step == 0 ? 3000 : step;
}

std::vector<std::span<const std::uint8_t>> jpegPayloads(std::span<const std::uint8_t> jpeg, int maxPayload) {
  const std::size_t piece = static_cast<std::size_t>(std::max(maxPayload, 256));
  std::vector<std::span<const std::uint8_t>> out;
  out.reserve(jpeg.size() / piece + 1);
  for (std::size_t off = 0; off < jpeg.size(); off += piece) {
    out.push_back(jpeg.subspan(off, std::min(piece, jpeg.size() - off)));
  }
  return out;
}

std::vector<std::vector<std::uint8_t>> vp8Payloads(std::span<const std::uint8_t> frame, int maxPayload) {
  // One byte is reserved for the descriptor: 1200 gives 1199 frame bytes, so each full payload is
  // exactly maxPayload.
  const std::size_t piece = static_cast<std::size_t>(std::max(maxPayload, 400)) - 1;
  std::vector<std::vector<std::uint8_t>> out;
  out.reserve(frame.size() / piece + 1);
  for (std::size_t off = 0; off < frame.size(); off += piece) {
    const std::size_t n = std::min(piece, frame.size() - off);
    std::vector<std::uint8_t> p;
    p.reserve(n + 1);
    p.push_back(off == 0 ? kVP8StartOfPartition : 0x00);
    p.insert(p.end(), frame.begin() + static_cast<std::ptrdiff_t>(off),
             frame.begin() + static_cast<std::ptrdiff_t>(off + n));
    out.push_back(std::move(p));
  }
  return out;
}

RTPPacket videoPacket(std::span<const std::uint8_t> payload, std::uint16_t seq, std::uint32_t ts, bool last) {
  RTPPacket p;
  p.Marker = last;
  p.PayloadType = kVideoPayloadType;
  p.SequenceNumber = seq;
  p.Timestamp = ts;
  p.Payload.assign(payload.begin(), payload.end());
  return p;
}

}  // namespace korvel

#include "video/vp8_assembler.h"

namespace korvel {

std::optional<VP8Descriptor> parseVP8Descriptor(std::span<const std::uint8_t> p) {
  if (p.empty()) return std::nullopt;
  VP8Descriptor d;
  std::size_t i = 0;
  const std::uint8_t b0 = p[i++];
  d.startOfPartition = (b0 & 0x10) != 0;
  d.partitionIndex = b0 & 0x07;
  if ((b0 & 0x80) != 0) {  // X: extension byte follows
    if (i >= p.size()) return std::nullopt;
    const std::uint8_t x = p[i++];
    if ((x & 0x80) != 0) {  // I: picture ID, 7 or 15 bits
      if (i >= p.size()) return std::nullopt;
      i += (p[i] & 0x80) != 0 ? 2 : 1;
    }
    if ((x & 0x40) != 0) ++i;           // L: TL0PICIDX
    if ((x & 0x30) != 0) ++i;           // T or K: TID/Y/KEYIDX
  }
  if (i > p.size()) return std::nullopt;
  d.size = i;
  return d;
}

void VP8FrameAssembler::push(const RTPPacket& packet) {
  auto desc = parseVP8Descriptor(packet.Payload);
  if (!desc) return;
  std::int64_t seq = packet.SequenceNumber;
  if (!started_) {
    started_ = true;
    head_ = newest_ = seq;
  } else {
    // Unwrap to the value nearest the newest one seen.
    const std::int64_t base = newest_ & ~std::int64_t{0xFFFF};
    seq += base;
    if (seq - newest_ > 0x8000) seq -= 0x10000;
    if (newest_ - seq > 0x8000) seq += 0x10000;
  }
  if (head_ - seq > 0x1000) {
    // Far behind everything seen: the stream jumped; start over from here.
    packets_.clear();
    head_ = newest_ = seq;
  }
  if (seq < head_) return;  // already given up or taken
  if (seq > newest_) newest_ = seq;
  Entry e;
  e.marker = packet.Marker;
  e.start = desc->startOfPartition && desc->partitionIndex == 0;
  e.timestamp = packet.Timestamp;
  e.data.assign(packet.Payload.begin() + static_cast<std::ptrdiff_t>(desc->size), packet.Payload.end());
  packets_.emplace(seq, std::move(e));
  // Waiting longer than maxLate for a missing packet: give up what is at the head.
  while (newest_ - head_ >= maxLate_) dropHead();
}

void VP8FrameAssembler::dropHead() {
  auto it = packets_.find(head_);
  if (it != packets_.end()) {
    if (it->second.start) ++dropped_;
    packets_.erase(it);
  }
  ++head_;
}

std::optional<std::vector<std::uint8_t>> VP8FrameAssembler::pop() {
  for (;;) {
    auto first = packets_.find(head_);
    if (first == packets_.end()) return std::nullopt;  // waiting for the head packet
    if (!first->second.start) {
      // The rest of a frame whose start was lost or given up.
      packets_.erase(first);
      ++head_;
      continue;
    }
    const std::uint32_t ts = first->second.timestamp;
    std::int64_t seq = head_;
    bool restart = false;
    for (;;) {
      auto it = packets_.find(seq);
      if (it == packets_.end()) return std::nullopt;  // gap: wait
      if (it->second.timestamp != ts || (seq != head_ && it->second.start)) {
        // The marker packet of this frame was lost: drop the frame.
        while (head_ < seq) dropHead();
        restart = true;
        break;
      }
      if (it->second.marker) break;
      ++seq;
    }
    if (restart) continue;
    std::vector<std::uint8_t> frame;
    for (std::int64_t s = head_; s <= seq; ++s) {
      auto it = packets_.find(s);
      frame.insert(frame.end(), it->second.data.begin(), it->second.data.end());
      packets_.erase(it);
    }
    head_ = seq + 1;
    return frame;
  }
}

}  // namespace korvel

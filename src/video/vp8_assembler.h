// Puts VP8 RTP packets (RFC 7741) back in sequence order and yields whole
// frames: one timestamp, from the packet that starts partition 0 to the
// packet with the marker bit, payload descriptors stripped. A gap is waited
// for while the newest packet is less than `maxLate` sequence numbers ahead
// of it; then the incomplete frame is given up.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "rtc/rtp.h"

namespace korvel {

struct VP8Descriptor {
  std::size_t size = 0;  // bytes before the VP8 data
  bool startOfPartition = false;
  int partitionIndex = 0;
};

// The payload descriptor at the start of `payload`; none when truncated.
std::optional<VP8Descriptor> parseVP8Descriptor(std::span<const std::uint8_t> payload);

class VP8FrameAssembler {
 public:
  explicit VP8FrameAssembler(std::uint16_t maxLate = 128) : maxLate_(maxLate) {}

  void push(const RTPPacket& packet);
  // The next complete frame, if one is ready.
  std::optional<std::vector<std::uint8_t>> pop();

  std::uint64_t framesDropped() const { return dropped_; }

 private:
  struct Entry {
    bool marker = false;
    bool start = false;
    std::uint32_t timestamp = 0;
    std::vector<std::uint8_t> data;  // descriptor stripped
  };
  void dropHead();

  const std::uint16_t maxLate_;
  std::map<std::int64_t, Entry> packets_;  // by unwrapped sequence number
  bool started_ = false;
  std::int64_t head_ = 0;     // oldest sequence number still awaited
  std::int64_t newest_ = 0;   // newest sequence number seen
  std::uint64_t dropped_ = 0;
};

}  // namespace korvel

#include "video/vp8_assembler.h"

#include <gtest/gtest.h>

#include "video/packetizer.h"

namespace korvel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Packets of one frame, as the sender cuts them (small payloads for short tests).
std::vector<RTPPacket> framePackets(std::uint8_t fill, std::size_t size, std::uint16_t seq, std::uint32_t ts) {
  std::vector<RTPPacket> out;
  const auto payloads = vp8Payloads(Bytes(size, fill), 400);
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    out.push_back(videoPacket(payloads[i], static_cast<std::uint16_t>(seq + i), ts, i + 1 == payloads.size()));
  }
  return out;
}

std::vector<Bytes> drain(VP8FrameAssembler& a) {
  std::vector<Bytes> out;
  while (auto f = a.pop()) out.push_back(std::move(*f));
  return out;
}

TEST(VP8Descriptor, Parse) {
  struct Case {
    Bytes b;
    bool ok;
    std::size_t size;
    bool start;
    int pid;
  };
  const Case cases[] = {
      {{0x10, 0xAA}, true, 1, true, 0},
      {{0x00}, true, 1, false, 0},
      {{0x11, 0xAA}, true, 1, true, 1},
      {{0x90, 0x80, 0x05, 0xAA}, true, 3, true, 0},        // 7-bit picture ID
      {{0x90, 0x80, 0x85, 0x01, 0xAA}, true, 4, true, 0},  // 15-bit picture ID
      {{0x90, 0xE0, 0x05, 0x07, 0x20, 0xAA}, true, 5, true, 0},  // ID, TL0PICIDX, TID
      {{0x90}, false, 0, false, 0},
      {{0x90, 0x80}, false, 0, false, 0},
      {{}, false, 0, false, 0},
  };
  for (const auto& c : cases) {
    auto d = parseVP8Descriptor(c.b);
    ASSERT_EQ(d.has_value(), c.ok) << c.b.size();
    if (!d) continue;
    EXPECT_EQ(d->size, c.size);
    EXPECT_EQ(d->startOfPartition, c.start);
    EXPECT_EQ(d->partitionIndex, c.pid);
  }
}

TEST(VP8FrameAssembler, InOrderAndReordered) {
  VP8FrameAssembler a;
  auto f1 = framePackets(1, 1000, 65534, 100);  // wraps the sequence number
  auto f2 = framePackets(2, 500, static_cast<std::uint16_t>(65534 + f1.size()), 200);
  ASSERT_EQ(f1.size(), 3u);
  // f1[0], f1[2], f2..., then the late f1[1].
  a.push(f1[0]);
  a.push(f1[2]);
  for (const auto& p : f2) a.push(p);
  EXPECT_TRUE(drain(a).empty());
  a.push(f1[1]);
  auto frames = drain(a);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], Bytes(1000, 1));
  EXPECT_EQ(frames[1], Bytes(500, 2));
  a.push(f1[1]);  // a duplicate of a packet already taken: ignored
  EXPECT_TRUE(drain(a).empty());
}

TEST(VP8FrameAssembler, GivesUpAfterMaxLateness) {
  VP8FrameAssembler a(16);
  auto f1 = framePackets(1, 1000, 10, 100);
  a.push(f1[0]);
  a.push(f1[2]);  // f1[1] never comes
  std::uint16_t seq = 13;
  std::vector<Bytes> got;
  for (std::uint8_t n = 2; n < 22; ++n) {
    for (const auto& p : framePackets(n, 300, seq, 100u * n)) a.push(p);
    ++seq;
    for (auto& f : drain(a)) got.push_back(std::move(f));
  }
  // Single-packet frames 2..21 follow; they wait behind the gap until it is
  // 16 numbers old, then everything after it comes out in order.
  ASSERT_EQ(got.size(), 20u);
  EXPECT_EQ(got.front(), Bytes(300, 2));
  EXPECT_EQ(got.back(), Bytes(300, 21));
  EXPECT_EQ(a.framesDropped(), 1u);
}

TEST(VP8FrameAssembler, FramesWithoutMarkerOrStartAreDropped) {
  {
    // A frame cut short (no marker packet) directly followed by the next one.
    VP8FrameAssembler a;
    auto f1 = framePackets(1, 1000, 0, 100);
    auto f2 = framePackets(2, 300, 2, 200);
    a.push(f1[0]);
    a.push(f1[1]);
    a.push(f2[0]);
    auto frames = drain(a);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], Bytes(300, 2));
    EXPECT_EQ(a.framesDropped(), 1u);
  }
  {
    // The first packet seen is the middle of a frame: the rest of that frame
    // has no start and is skipped.
    VP8FrameAssembler a;
    auto f1 = framePackets(1, 1000, 0, 100);
    auto f2 = framePackets(2, 300, 3, 200);
    a.push(f1[1]);
    a.push(f1[2]);
    a.push(f2[0]);
    auto frames = drain(a);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], Bytes(300, 2));
  }
}

}  // namespace
}  // namespace korvel

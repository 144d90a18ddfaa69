/*
 * Tests RTPJPEGReceiver, which rebuilds frames from RTP payloads into a FrameStore, along with the
 * byte checks it relies on. Helpers build real JPEGs padded to a chosen size, cut them into
 * packets of at most 1200 payload bytes with the marker on the last, and feed them to the
 * receiver. Adaptive handling decides once, on the first non-empty payload, between legacy JPEG
 * and VP8 through an ffmpeg decoder. Results are checked through the store's version, bytes and
 * size and through the drop counter.
 */
#include "video/receiver.h"

#include <gtest/gtest.h>

#include "support.h"
#include "test_util.h"
#include "video/imaging.h"
#include "video/packetizer.h"

namespace korvel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Every packet uses payload type 96; the marker flag ends a frame.
RTPPacket packet(Bytes payload, std::uint16_t seq, std::uint32_t ts, bool marker) {
  RTPPacket p;
  p.Payload = std::move(payload);
  p.SequenceNumber = seq;
  p.Timestamp = ts;
  p.Marker = marker;
  p.PayloadType = 96;
  return p;
}

// A real 40x30 JPEG padded before its end marker to exactly `size` bytes; the
// header still declares 40x30.
Bytes jpegOfSize(std::size_t size) {
  RGBAImage img;
  img.width = 40;
  img.height = 30;
  img.pixels.assign(40 * 30 * 4, 0x7F);
  Bytes jpeg = encodeJPEG(img, 80).value();
  EXPECT_LT(jpeg.size(), size);
  // The zeros go before the final two bytes, so the end marker stays last. size must exceed the
  // encoded length.
  jpeg.insert(jpeg.end() - 2, size - jpeg.size(), 0x00);
  return jpeg;
}

std::vector<RTPPacket> cut(const Bytes& jpeg, std::uint16_t seq, std::uint32_t ts) {
  // Sequence numbers are consecutive from seq and the whole frame shares one timestamp. A
  // 2500-byte JPEG gives pieces of 1200, 1200 and 100 bytes.
  std::vector<RTPPacket> out;
  const auto pieces = jpegPayloads(jpeg, 1200);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    out.push_back(packet(Bytes(pieces[i].begin(), pieces[i].end()), static_cast<std::uint16_t>(seq + i), ts,
                         i + 1 == pieces.size()));
  }
  return out;
}

// An empty ffmpeg path string is passed, so this receiver runs without ffmpeg. log captures the
// receiver's messages.
struct JPEGReceiver {
  std::shared_ptr<FrameStore> store = NewFrameStore();
  testing::CapturedLog log;
  std::unique_ptr<RTPJPEGReceiver> rx = std::make_unique<RTPJPEGReceiver>(log.logger, store, std::string());
};

TEST(LooksLikeJPEG, Table) {
  struct Case {
    Bytes b;
    bool start, whole;
  };
  // A payload start needs FF D8 first. A whole JPEG also needs FF D9 as its last two bytes, so
  // neither FF D8 nor FF D8 FF is whole.
  const Case cases[] = {
      {{}, false, false},
      {{0xFF}, false, false},
      {{0xFF, 0xD8}, true, false},
      {{0xFF, 0xD8, 0xFF}, true, false},
      {{0xFF, 0xD8, 0xFF, 0xD9}, true, true},
      {{0xFF, 0xD8, 0x00, 0xFF, 0xD9}, true, true},
      {{0xFF, 0xD8, 0x00, 0xFF, 0xD8}, true, false},
      {{0x10, 0x00, 0xFF, 0xD9}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(looksLikeJPEGPayloadStart(c.b), c.start) << c.b.size();
    EXPECT_EQ(looksLikeJPEG(c.b), c.whole) << c.b.size();
  }
}

TEST(VP8KeyFrameSize, Table) {
  struct Case {
    Bytes b;
    // Zero width and height mark the cases where no size must be found.
    int w, h;  // 0, 0: none
  };
  const Case cases[] = {
      {{0x50, 0x2B, 0x00, 0x9D, 0x01, 0x2A, 0x00, 0x05, 0xD0, 0x02}, 1280, 720},
      {{0x50, 0x2B, 0x00, 0x9D, 0x01, 0x2A, 0x80, 0x47, 0x38, 0x44}, 1920, 1080},  // scaling bits ignored
      {{0x51, 0x2B, 0x00, 0x9D, 0x01, 0x2A, 0x00, 0x05, 0xD0, 0x02}, 0, 0},        // inter frame
      {{0x50, 0x2B, 0x00, 0x9D, 0x01, 0x2B, 0x00, 0x05, 0xD0, 0x02}, 0, 0},        // no start code
      {{0x50, 0x2B, 0x00, 0x9D, 0x01, 0x2A, 0x00, 0x05, 0xD0}, 0, 0},              // short
  };
  for (const auto& c : cases) {
    auto size = vp8KeyFrameSize(c.b);
    if (c.w == 0) {
      EXPECT_FALSE(size);
      continue;
    }
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, c.w);
    EXPECT_EQ(size->height, c.h);
  }
}

TEST(RTPJPEGReceiver, ReassemblesAFrame) {
  // Through adaptive handling the first payload selects JPEG mode. The whole file is stored once,
  // as version 1, with its size read from the header.
  JPEGReceiver r;
  const Bytes jpeg = jpegOfSize(2500);
  const auto packets = cut(jpeg, 100, 9000);
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[2].Payload.size(), 100u);
  for (const auto& p : packets) r.rx->handleAdaptiveRTP(p);
  EXPECT_EQ(r.rx->mode(), "jpeg");
  EXPECT_TRUE(r.log.contains("receiver selected legacy jpeg mode"));
  const auto snap = r.store->Snapshot();
  EXPECT_EQ(snap.version, 1u);
  EXPECT_EQ(Bytes(snap.bytes().begin(), snap.bytes().end()), jpeg);
  EXPECT_EQ(snap.width, 40);
  EXPECT_EQ(snap.height, 30);
  EXPECT_EQ(r.rx->dropFrames(), 0u);
}

TEST(RTPJPEGReceiver, LostMarkerDropsTheFrameUncounted) {
  // The first frame loses its marker packet. Packets with a new timestamp replace the unfinished
  // collection, and this is not counted as a drop. The second frame starts at sequence 3, where
  // the shortened frame ended.
  JPEGReceiver r;
  const Bytes first = jpegOfSize(2500);
  const Bytes second = jpegOfSize(1500);
  auto a = cut(first, 1, 3000);
  a.pop_back();  // the marker packet is lost
  for (const auto& p : a) r.rx->handleAdaptiveRTP(p);
  for (const auto& p : cut(second, 3, 6000)) r.rx->handleAdaptiveRTP(p);
  const auto snap = r.store->Snapshot();
  EXPECT_EQ(snap.version, 1u);
  EXPECT_EQ(Bytes(snap.bytes().begin(), snap.bytes().end()), second);
  EXPECT_EQ(r.rx->dropFrames(), 0u);
}

TEST(RTPJPEGReceiver, DroppedFrames) {
  struct Case {
    const char* name;
    std::vector<Bytes> payloads;  // one frame, the last with the marker
  };
  Bytes noEnd = jpegOfSize(2000);
  noEnd.back() = 0x00;
  const Case cases[] = {
      {"no end marker", {Bytes(noEnd.begin(), noEnd.begin() + 1200), Bytes(noEnd.begin() + 1200, noEnd.end())}},
      {"three bytes", {{0xFF, 0xD8, 0xFF}}},
      {"not a jpeg", {{0x01, 0x02, 0x03, 0x04, 0xFF, 0xD9}}},
  };
  // Each case gets a fresh receiver with a minimal JPEG already stored as version 1. The broken
  // frame at timestamp 20 must then raise the drop count to 1 and leave the store untouched.
  for (const auto& c : cases) {
    JPEGReceiver r;
    r.rx->handleJPEG(packet({0xFF, 0xD8, 0xFF, 0xD9}, 1, 10, true));  // decides nothing, stores one
    ASSERT_EQ(r.store->Snapshot().version, 1u);
    for (std::size_t i = 0; i < c.payloads.size(); ++i) {
      r.rx->handleJPEG(packet(c.payloads[i], static_cast<std::uint16_t>(2 + i), 20, i + 1 == c.payloads.size()));
    }
    EXPECT_EQ(r.rx->dropFrames(), 1u) << c.name;
    EXPECT_EQ(r.store->Snapshot().version, 1u) << c.name;
  }
}

TEST(RTPJPEGReceiver, UnparsableHeaderIsStoredWithoutSize) {
  // A payload with start and end markers but no readable header is still stored, with width and
  // height 0.
  JPEGReceiver r;
  r.rx->handleAdaptiveRTP(packet({0xFF, 0xD8, 0x12, 0x34, 0xFF, 0xD9}, 5, 77, true));
  const auto snap = r.store->Snapshot();
  EXPECT_EQ(snap.version, 1u);
  EXPECT_EQ(snap.width, 0);
  EXPECT_EQ(snap.height, 0);
}

TEST(RTPJPEGReceiver, FrameSizeLimit) {
  JPEGReceiver r;
  const std::size_t limit = kMaxJPEGFrameBytes;
  // Exactly the limit: accepted.
  Bytes big(limit, 0x00);
  big[0] = 0xFF, big[1] = 0xD8, big[limit - 2] = 0xFF, big[limit - 1] = 0xD9;
  // The frame is sent in four pieces, each a quarter of kMaxJPEGFrameBytes.
  const std::size_t piece = limit / 4;
  std::uint16_t seq = 0;
  for (std::size_t off = 0; off < limit; off += piece) {
    r.rx->handleJPEG(packet(Bytes(big.begin() + off, big.begin() + off + piece), seq++, 1000, off + piece == limit));
  }
  EXPECT_EQ(r.store->Snapshot().version, 1u);
  EXPECT_EQ(r.store->Snapshot().bytes().size(), limit);
  EXPECT_EQ(r.rx->dropFrames(), 0u);

  // One byte more: discarded and counted; the rest of that frame starts a
  // new, unfinishable collection that the next frame replaces.
  for (std::size_t off = 0; off < limit; off += piece) {
    r.rx->handleJPEG(packet(Bytes(big.begin() + off, big.begin() + off + piece), seq++, 2000, false));
  }
  // This single byte brings the frame to limit+1 bytes, so it is dropped when the marker arrives.
  r.rx->handleJPEG(packet({0x00}, seq++, 2000, true));
  EXPECT_EQ(r.rx->dropFrames(), 1u);
  EXPECT_EQ(r.store->Snapshot().version, 1u);
  // A normal frame at a new timestamp is stored as version 2.
  for (const auto& p : cut(jpegOfSize(1300), seq, 3000)) r.rx->handleJPEG(p);
  EXPECT_EQ(r.store->Snapshot().version, 2u);
}

TEST(RTPJPEGReceiver, ModeFromTheFirstPayload) {
  {
    // VP8-looking first payload without ffmpeg: JPEG mode, and VP8 never
    // forms an image.
    JPEGReceiver r;
    r.rx->handleAdaptiveRTP(packet({}, 1, 1, false));  // empty: ignored, nothing decided
    EXPECT_EQ(r.rx->mode(), "");
    r.rx->handleAdaptiveRTP(packet({0x10, 0x00, 0x9d, 0x01}, 2, 1, true));
    EXPECT_EQ(r.rx->mode(), "jpeg");
    EXPECT_EQ(r.store->Snapshot().version, 0u);
    EXPECT_TRUE(r.log.contains("ffmpeg not found; viewer will use legacy jpeg decoder only"));
    // Decided for good: a JPEG frame is still taken.
    for (const auto& p : cut(jpegOfSize(1000), 3, 2)) r.rx->handleAdaptiveRTP(p);
    EXPECT_EQ(r.store->Snapshot().version, 1u);
  }
  {
    // With ffmpeg: VP8 mode with a running decoder.
    auto store = NewFrameStore();
    testing::CapturedLog log;
    // No path argument is given, so the receiver looks for ffmpeg itself, and this test expects it
    // to find one.
    RTPJPEGReceiver rx(log.logger, store);
    rx.handleAdaptiveRTP(packet({0x10, 0x00, 0x9d, 0x01}, 2, 1, false));
    EXPECT_EQ(rx.mode(), "vp8");
    EXPECT_TRUE(log.contains("receiver selected vp8 mode"));
    // A JPEG afterwards goes to the VP8 path and never reaches the store.
    for (const auto& p : cut(jpegOfSize(1000), 3, 2)) rx.handleAdaptiveRTP(p);
    // stopDecoder ends the decoder before the store is checked.
    rx.stopDecoder();
    EXPECT_EQ(store->Snapshot().version, 0u);
  }
  {
    // A decoder that cannot start: JPEG mode with a warning.
    auto store = NewFrameStore();
    testing::CapturedLog log;
    // A path that does not exist makes the decoder fail to start.
    RTPJPEGReceiver rx(log.logger, store, std::string("/nonexistent/ffmpeg"));
    rx.handleAdaptiveRTP(packet({0x10, 0x00}, 2, 1, false));
    EXPECT_EQ(rx.mode(), "jpeg");
    EXPECT_TRUE(log.contains("failed to start vp8 decoder; fallback to jpeg")) << log.all();
  }
}

TEST(RTPJPEGReceiver, RunEndsWhenTheTrackFails) {
  JPEGReceiver r;
  std::vector<RTPPacket> queue = cut(jpegOfSize(3000), 1, 1);
  std::size_t next = 0;
  // The reader returns the queued packets, then a Closed error, and Run must return after storing
  // the one frame. A default RTPPacketReader makes Run return at once.
  r.rx->Run(std::stop_token{}, [&](std::stop_token) -> Result<RTPPacket> {
    if (next < queue.size()) return queue[next++];
    return Error("remote track is closed", ErrorKind::Closed);
  });
  EXPECT_EQ(r.store->Snapshot().version, 1u);
  r.rx->Run(std::stop_token{}, RTPPacketReader{});  // no track: returns at once
}

}  // namespace
}  // namespace korvel

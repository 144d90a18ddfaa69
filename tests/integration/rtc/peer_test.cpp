// Two real Peers over loopback: negotiation, data channel both ways, the
// send errors, RTP through the video seams, statistics and close.
#include <gtest/gtest.h>

#include <numeric>
#include <thread>

#include "peer_pair.h"
#include "support.h"

namespace korvel {
namespace {

using testing::PeerPair;
using namespace std::chrono_literals;

std::vector<std::uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

std::optional<DataMessage> nextMessage(Peer& peer, std::chrono::milliseconds limit = 10s) {
  return peer.Messages().popFor(limit);
}

class PeerLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pair_ = std::make_unique<PeerPair>(PeerPair::Options{});
    ASSERT_TRUE(pair_->create());
  }
  void TearDown() override {
    if (pair_) {
      (void)pair_->viewer()->Close();
      (void)pair_->host()->Close();
      pair_->stop();
    }
  }
  std::unique_ptr<PeerPair> pair_;
};

TEST_F(PeerLinkTest, TextAndBinaryBothWaysAfterEarlyCandidates) {
  ASSERT_TRUE(pair_->connect()) << ::testing::PrintToString(pair_->errors());
  EXPECT_TRUE(pair_->errors().empty()) << ::testing::PrintToString(pair_->errors());
  // The viewer's candidates go out while it gathers, before its offer.
  EXPECT_GT(pair_->hostEarlyCandidates(), 0);

  Peer& viewer = *pair_->viewer();
  Peer& host = *pair_->host();
  ASSERT_TRUE(viewer.SendText(R"({"type":"chat","text":"привет"})"));
  std::vector<std::uint8_t> blob(60000);  // webrtcbin refuses messages over 64 KiB
  std::iota(blob.begin(), blob.end(), 0);
  blob[0] = 0xF2;
  ASSERT_TRUE(viewer.SendBinary(blob));
  ASSERT_TRUE(host.SendBinary(bytesOf("\x01\x02")));
  ASSERT_TRUE(host.SendText("from host"));

  auto m1 = nextMessage(host);
  ASSERT_TRUE(m1);
  EXPECT_TRUE(m1->IsText);
  EXPECT_EQ(m1->text(), R"({"type":"chat","text":"привет"})");
  auto m2 = nextMessage(host);
  ASSERT_TRUE(m2);
  EXPECT_FALSE(m2->IsText);
  EXPECT_EQ(m2->Data, blob);

  auto m3 = nextMessage(viewer);
  ASSERT_TRUE(m3);
  EXPECT_FALSE(m3->IsText);
  EXPECT_EQ(m3->Data, bytesOf("\x01\x02"));
  auto m4 = nextMessage(viewer);
  ASSERT_TRUE(m4);
  EXPECT_TRUE(m4->IsText);
  EXPECT_EQ(m4->text(), "from host");
}

TEST_F(PeerLinkTest, OpenedReleasesEveryWaiterOnce) {
  std::atomic<int> woken{0};
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      if (pair_->host()->Opened().waitFor(20s)) ++woken;
    });
  }
  std::atomic<int> subscribed{0};
  pair_->host()->Opened().subscribe([&] { ++subscribed; });
  ASSERT_TRUE(pair_->connect());
  waiters.clear();
  EXPECT_EQ(woken.load(), 3);
  // Subscribers run on the raising thread, right after the waiters wake.
  EXPECT_TRUE(testing::waitFor([&] { return subscribed.load() == 1; }, 5s));
  // Later waits return at once; the signal never fires again.
  EXPECT_TRUE(pair_->host()->Opened().waitFor(0s));
  EXPECT_FALSE(pair_->host()->Opened().raise());
  EXPECT_EQ(subscribed.load(), 1);
}

TEST(PeerErrors, SendsBeforeTheChannelIsUsable) {
  PeerPair::Options options;
  options.deliverAnswer = false;
  PeerPair pair(options);
  ASSERT_TRUE(pair.create());
  // Host before the viewer's channel exists.
  Status notReady = pair.host()->SendText("x");
  ASSERT_FALSE(notReady);
  EXPECT_EQ(notReady.error().text(), "data channel is not ready");
  EXPECT_EQ(pair.host()->SendBinary(bytesOf("x")).error().text(), "data channel is not ready");

  // Viewer after its offer went out, the answer held back: attached, not open.
  ASSERT_TRUE(pair.offer());
  Status notOpen = pair.viewer()->SendText("x");
  ASSERT_FALSE(notOpen);
  EXPECT_EQ(notOpen.error().text(), "data channel is not open");

  pair.releaseAnswer();
  ASSERT_TRUE(pair.viewer()->Opened().waitFor(15s));
  EXPECT_TRUE(pair.viewer()->SendText("now open"));

  // Once closed: sends and late candidates fail cleanly, a second close is fine.
  ASSERT_TRUE(pair.viewer()->Close());
  EXPECT_FALSE(pair.viewer()->SendText("x"));
  Status late = pair.viewer()->AddICE("candidate:1 1 UDP 2013266431 127.0.0.1 40000 typ host", "0", 0);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(ErrorKind::Closed));
  EXPECT_TRUE(pair.viewer()->Close());
  EXPECT_FALSE(pair.viewer()->Messages().pop());  // closed and drained
  (void)pair.host()->Close();
}

TEST(PeerErrors, MalformedRemoteInputIsRefused) {
  auto peer = NewPeer("host", discardLogger(), nullptr, WebRTCConfig{});
  ASSERT_TRUE(peer);
  // Kept before the offer, but a line that is no candidate is refused at once.
  EXPECT_TRUE((*peer)->AddICE("candidate:1 1 UDP 2013266431 127.0.0.1 40000 typ host", std::nullopt, std::nullopt));
  EXPECT_FALSE((*peer)->AddICE("not a candidate", std::nullopt, std::nullopt));
  EXPECT_TRUE((*peer)->AddICE("", std::nullopt, std::nullopt));  // end of candidates
  EXPECT_FALSE((*peer)->HandleOffer("garbage"));
  EXPECT_FALSE((*peer)->HandleAnswer("v=0\r\n"));

  auto bad = NewPeer("host", discardLogger(), nullptr, WebRTCConfig{{ICEServer{{"http://example.org"}, "", ""}}});
  EXPECT_FALSE(bad);
}

TEST(PeerRTP, MultiPacketFrameArrivesByteExact) {
  PeerPair pair(PeerPair::Options{});
  ASSERT_TRUE(pair.create());
  ASSERT_TRUE(pair.connect()) << ::testing::PrintToString(pair.errors());
  auto track = pair.hostTrack();
  ASSERT_TRUE(track);
  EXPECT_EQ(track->ID(), "video");
  EXPECT_EQ(track->StreamID(), "screen");
  EXPECT_EQ(track->MimeType(), "video/VP8");

  // A JPEG-like frame, not VP8: FF D8 ... FF D9, cut into 1200-byte pieces.
  auto makeFrame = [](int seed, std::size_t size) {
    std::vector<std::uint8_t> f(size);
    for (std::size_t i = 0; i < size; ++i) f[i] = static_cast<std::uint8_t>((i * 31 + seed) & 0xff);
    f[0] = 0xFF, f[1] = 0xD8, f[size - 2] = 0xFF, f[size - 1] = 0xD9;
    return f;
  };
  // Sequence numbers and timestamps wrap inside the test. SRTP refuses to
  // send a sequence number twice, so every packet gets a fresh one.
  std::uint16_t seq = 65500;
  std::uint32_t ts = 0xFFFF0000;
  auto packetize = [&](const std::vector<std::uint8_t>& data) {
    std::vector<RTPPacket> out;
    for (std::size_t off = 0; off < data.size(); off += 1200) {
      RTPPacket p;
      p.PayloadType = 96;
      p.SequenceNumber = seq++;
      p.Timestamp = ts;
      p.Marker = off + 1200 >= data.size();
      p.Payload.assign(data.begin() + off, data.begin() + std::min(data.size(), off + 1200));
      out.push_back(p);
    }
    ts += 3000;
    return out;
  };

  // The remote track appears with the first packets: send small frames until
  // it does and its first packet is read.
  std::shared_ptr<RemoteTrack> remote;
  for (int i = 0; i < 300 && !remote; ++i) {
    for (const auto& p : packetize(makeFrame(i, 500))) ASSERT_TRUE(track->WriteRTP(p));
    if (auto got = pair.viewerTracks.popFor(50ms)) remote = *got;
  }
  ASSERT_TRUE(remote) << "sent " << track->PacketsSent() << " discarded " << track->PacketsDiscarded();
  EXPECT_EQ(remote->Kind(), "video");
  EXPECT_EQ(remote->Codec(), "video/VP8");
  auto first = remote->ReadRTP();
  ASSERT_TRUE(first);

  std::vector<RTPPacket> sent;
  for (int frame = 0; frame < 4; ++frame) {
    for (auto& p : packetize(makeFrame(frame, 2500 + 1000 * frame))) sent.push_back(std::move(p));
  }
  for (const auto& p : sent) ASSERT_TRUE(track->WriteRTP(p));
  std::vector<RTPPacket> received;
  while (received.empty() || received.size() < sent.size()) {
    auto p = remote->ReadRTP();
    ASSERT_TRUE(p) << p.error().text();
    if (received.empty() && p->SequenceNumber != sent[0].SequenceNumber) continue;  // warm-up
    received.push_back(std::move(*p));
  }

  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(received[i].SequenceNumber, sent[i].SequenceNumber);
    EXPECT_EQ(received[i].Timestamp, sent[i].Timestamp);
    EXPECT_EQ(received[i].Marker, sent[i].Marker);
    EXPECT_EQ(received[i].PayloadType, track->PayloadType());
    EXPECT_EQ(received[i].SSRC, track->SSRC());
    EXPECT_EQ(received[i].Payload, sent[i].Payload);
  }

  // The statistics see the flow on both sides.
  auto viewerStats = pair.viewer()->GetStats();
  ASSERT_TRUE(viewerStats) << viewerStats.error().text();
  ASSERT_EQ(viewerStats->InboundRTP.size(), 1u);
  const auto& in = viewerStats->InboundRTP[0];
  EXPECT_EQ(in.Kind, "video");
  EXPECT_GT(in.PacketsReceived, 0u);
  EXPECT_GT(in.BytesReceived, 0u);
  EXPECT_GT(in.FramesDecoded, 0u);
  bool codecFound = false;
  for (const auto& c : viewerStats->Codecs) codecFound |= c.ID == in.CodecID && c.MimeType == "video/VP8";
  EXPECT_TRUE(codecFound);
  ASSERT_EQ(viewerStats->CandidatePairs.size(), 1u);
  EXPECT_TRUE(viewerStats->CandidatePairs[0].Nominated);
  EXPECT_EQ(viewerStats->CandidatePairs[0].State, "succeeded");
  EXPECT_GT(viewerStats->CandidatePairs[0].BytesReceived, 0u);

  auto hostStats = pair.host()->GetStats();
  ASSERT_TRUE(hostStats);
  ASSERT_EQ(hostStats->CandidatePairs.size(), 1u);
  EXPECT_GT(hostStats->CandidatePairs[0].BytesSent, 0u);
  for (const auto& c : hostStats->Candidates) EXPECT_NE(c.CandidateType, "relay");

  // Closing the viewer ends the remote track's reads.
  (void)pair.viewer()->Close();
  while (true) {
    auto p = remote->ReadRTP();
    if (!p) {
      EXPECT_TRUE(p.error().is(ErrorKind::Closed));
      break;
    }
  }
  ASSERT_TRUE(pair.host()->Close());
  Status afterClose = track->WriteRTP(sent[0]);
  ASSERT_FALSE(afterClose);
  EXPECT_TRUE(afterClose.error().is(ErrorKind::Closed));
}

TEST(PeerFlowControl, LargeBinaryBurstKeepsTheSendBufferBounded) {
  PeerPair pair(PeerPair::Options{});
  ASSERT_TRUE(pair.create());
  ASSERT_TRUE(pair.connect());
  const std::size_t chunk = 16405, count = 600;  // about 10 MB
  std::vector<std::uint8_t> data(chunk, 0xF2);
  std::uint64_t peak = 0;
  std::atomic<std::size_t> receivedBytes{0};
  std::jthread reader([&](std::stop_token st) {
    while (auto m = pair.host()->Messages().pop(st)) receivedBytes += m->Data.size();
  });
  for (std::size_t i = 0; i < count; ++i) {
    ASSERT_TRUE(pair.viewer()->SendBinary(data));
    peak = std::max(peak, pair.viewer()->BufferedAmount());
  }
  EXPECT_LE(peak, (1u << 20) + 4 * chunk);
  EXPECT_TRUE(testing::waitFor([&] { return receivedBytes.load() == chunk * count; }, 20s))
      << receivedBytes.load();

  // A waiting send gives up when its stop token fires.
  std::stop_source stop;
  stop.request_stop();
  Status cancelled = Status{};
  for (int i = 0; i < 200 && cancelled; ++i) cancelled = pair.viewer()->SendBinary(data, stop.get_token());
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is(ErrorKind::Cancelled));
  reader.request_stop();
}

TEST(PeerMessages, FullQueueDropsTheNewest) {
  std::atomic<int> dropWarnings{0};
  PeerPair::Options options;
  options.logger = std::make_shared<Logger>(LogLevel::Info, std::vector<Logger::Sink>{[&](std::string_view line) {
    if (line.find("dropping message from data channel because buffer is full") != std::string_view::npos) {
      ++dropWarnings;
    }
  }});
  const std::size_t capacity = 256;
  options.config.MessageQueueCapacity = capacity;
  PeerPair pair(options);
  ASSERT_TRUE(pair.create());
  ASSERT_TRUE(pair.connect());
  const int total = 300;
  for (int i = 0; i < total; ++i) ASSERT_TRUE(pair.viewer()->SendText(std::to_string(i)));
  const int dropped = total - static_cast<int>(capacity);
  ASSERT_TRUE(testing::waitFor([&] { return dropWarnings.load() == dropped; }, 15s)) << dropWarnings.load();
  // The oldest are kept, the newest dropped.
  Queue<DataMessage>& q = pair.host()->Messages();
  ASSERT_EQ(q.size(), capacity);
  for (std::size_t i = 0; i < capacity; ++i) {
    auto m = q.tryPop();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->text(), std::to_string(i));
  }
  // Once there is room again, messages arrive again.
  ASSERT_TRUE(pair.viewer()->SendText("after"));
  auto m = q.popFor(10s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text(), "after");
  EXPECT_EQ(dropWarnings.load(), dropped);
}

}  // namespace
}  // namespace korvel

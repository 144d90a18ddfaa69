// Interoperability with an independent WebRTC implementation: aiortc offers
// as our viewer does (data channel "control", receive-only video), our Peer
// answers as the host and sends RTP.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "core/queue.h"
#include "core/subprocess.h"
#include "rtc/peer.h"
#include "support.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Writes each byte as two lowercase hex digits, high nibble first, so the bytes F2 00 FF 10 become
// "f200ff10", the same form as the expected strings below.
std::string toHex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// aiortc gives every bundled m-line its own ICE credentials, which webrtcbin
// refuses for a bundle; the first m-line's credentials stand for all.
std::string unifyICECredentials(const std::string& sdp) {
  // regex_search finds only the first ufrag and pwd lines, which belong to the first m-line; if
  // either is missing, the SDP is returned unchanged.
  std::smatch ufrag, pwd;
  const std::regex ufragRe("a=ice-ufrag:([^\r\n]+)"), pwdRe("a=ice-pwd:([^\r\n]+)");
  if (!std::regex_search(sdp, ufrag, ufragRe) || !std::regex_search(sdp, pwd, pwdRe)) return sdp;
  // regex_replace rewrites every ufrag line, the first one included, with the first value; the pwd
  // pass then runs on that result.
  std::string out = std::regex_replace(sdp, ufragRe, "a=ice-ufrag:" + ufrag[1].str());
  return std::regex_replace(out, pwdRe, "a=ice-pwd:" + pwd[1].str());
}

// The aiortc viewer process with its JSON-line events.
class AiortcViewer {
 public:
  // Both pipes are needed: stdin carries JSON commands to the script and stdout carries its
  // JSON-line events, which the constructor's reader thread starts queuing at once.
  static Result<std::unique_ptr<AiortcViewer>> start() {
    ProcessOptions options;
    options.argv = {"/usr/bin/python3", testing::sourceDir() + "/tests/integration/rtc/aiortc_viewer.py"};
    options.stdinMode = ProcessOptions::Stream::Pipe;
    options.stdoutMode = ProcessOptions::Stream::Pipe;
    auto proc = Process::start(options);
    if (!proc) return proc.error();
    auto viewer = std::unique_ptr<AiortcViewer>(new AiortcViewer(std::move(*proc)));
    return viewer;
  }
  // The send result is discarded so the destructor cannot fail; reader_ is declared last, so it is
  // joined first among the members, after this close().
  ~AiortcViewer() {
    (void)send({{"type", "quit"}});
    proc_->close();
  }

  // One JSON object per line, the same framing readLines splits the script's output by.
  Status send(const json& msg) { return proc_->writeAll(msg.dump() + "\n"); }

  // The next event of `kind`, skipping others (rtp events are kept apart).
  std::optional<json> next(const std::string& kind, std::chrono::seconds limit = 15s) {
    // RTP events get their own queue so a stream of packets cannot push control events such as
    // "open" or "text" out of the way.
    auto& queue = kind == "rtp" ? rtp_ : events_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // popFor waits only for the time left; nullopt means the deadline passed or the reader
      // closed the queue.
      auto ev = queue.popFor(deadline - std::chrono::steady_clock::now());
      if (!ev) return std::nullopt;
      // Events of another kind are dropped here, not put back, so a later next() for that kind
      // will not see them.
      if ((*ev)["event"] == kind) return ev;
    }
    return std::nullopt;
  }

 private:
  explicit AiortcViewer(std::unique_ptr<Process> proc) : proc_(std::move(proc)) {
    reader_ = std::jthread([this] { readLines(); });
  }

  void readLines() {
    std::string pending;
    std::vector<std::uint8_t> buf(65536);
    while (true) {
      auto n = proc_->read(buf);
      // An error or a zero-byte read ends the loop; closing both queues then makes every waiting
      // next() return nullopt.
      if (!n || *n == 0) break;
      pending.append(reinterpret_cast<const char*>(buf.data()), *n);
      std::size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        // Parsing without exceptions turns a non-JSON line into a discarded value, which is
        // skipped instead of throwing on the reader thread.
        json ev = json::parse(line, nullptr, false);
        if (ev.is_discarded()) continue;
        (ev["event"] == "rtp" ? rtp_ : events_).tryPush(std::move(ev));
      }
    }
    events_.close();
    rtp_.close();
  }

  std::unique_ptr<Process> proc_;
  Queue<json> events_{1024};
  Queue<json> rtp_{65536};
  std::jthread reader_;
};

TEST(AiortcInterop, DataChannelBothWaysAndRTPByteExact) {
  std::string probe;
  if (!runCollect({"/usr/bin/python3", "-c", "import aiortc"}, 30s, {}, &probe)) {
    GTEST_SKIP() << "python3-aiortc is not installed: " << probe;
  }
  auto started = AiortcViewer::start();
  ASSERT_TRUE(started) << started.error().text();
  AiortcViewer& remote = **started;

  // The script offers first, so its offer is awaited before our peer exists.
  auto offer = remote.next("offer");
  ASSERT_TRUE(offer);
  // Only the answer is forwarded; our own ICE candidates are never sent to the script.
  auto peer = NewPeer("host", discardLogger(),
                      [&](const std::string& type, const json& payload) -> Status {
                        // aiortc takes the candidates from the answer itself.
                        if (type == "answer") return remote.send({{"type", "answer"}, {"sdp", payload["sdp"]}});
                        return okStatus();
                      },
                      WebRTCConfig{});
  ASSERT_TRUE(peer);
  Peer& host = **peer;
  std::shared_ptr<VideoTrack> track;
  // The prepare callback adds the video track while the offer is handled, so the track is part of
  // the answer.
  ASSERT_TRUE(host.HandleOfferWith(unifyICECredentials((*offer)["sdp"].get<std::string>()), [&](Peer& p) -> Status {
    auto t = p.AddVideoTrack();
    if (!t) return t.error();
    track = *t;
    return okStatus();
  }));
  ASSERT_TRUE(track);
  EXPECT_EQ(track->PayloadType(), 97);  // aiortc's VP8 payload type, taken from its offer

  ASSERT_TRUE(host.Opened().waitFor(15s));
  ASSERT_TRUE(remote.next("open"));

  // Data channel, both ways.
  ASSERT_TRUE(remote.send({{"type", "text"}, {"data", R"({"type":"chat","text":"из aiortc"})"}}));
  ASSERT_TRUE(remote.send({{"type", "binary"}, {"hex", "f200ff10"}}));
  auto m1 = host.Messages().popFor(10s);
  ASSERT_TRUE(m1);
  EXPECT_TRUE(m1->IsText);
  EXPECT_EQ(m1->text(), R"({"type":"chat","text":"из aiortc"})");
  auto m2 = host.Messages().popFor(10s);
  ASSERT_TRUE(m2);
  EXPECT_FALSE(m2->IsText);
  EXPECT_EQ(toHex(m2->Data), "f200ff10");

  ASSERT_TRUE(host.SendText("from korvel"));
  // i * 7 wraps modulo 256 (i = 37 gives 259, stored as 3), so the bytes vary across the whole
  // 16405-byte message and any reordering shows in the hex.
  std::vector<std::uint8_t> blob(16405);
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(host.SendBinary(blob));
  auto t1 = remote.next("text");
  ASSERT_TRUE(t1);
  EXPECT_EQ((*t1)["data"], "from korvel");
  auto b1 = remote.next("binary");
  ASSERT_TRUE(b1);
  EXPECT_EQ((*b1)["hex"], toHex(blob));

  // RTP: warm up until aiortc sees packets, then one run of multi-packet
  // frames whose payload is not VP8.
  std::uint16_t seq = 1000;
  std::uint32_t ts = 123456;
  // Cuts a frame into 1200-byte payloads that share one timestamp: 3000 bytes give 1200, 1200 and
  // 600, only the last with the marker. Then the timestamp advances by 3000.
  auto writeFrame = [&](std::size_t size, int seed, std::vector<RTPPacket>* log) {
    std::vector<std::uint8_t> data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 13 + seed);
    data[0] = 0xFF, data[1] = 0xD8;
    for (std::size_t off = 0; off < size; off += 1200) {
      RTPPacket p;
      p.SequenceNumber = seq++;
      p.Timestamp = ts;
      p.Marker = off + 1200 >= size;
      p.Payload.assign(data.begin() + off, data.begin() + std::min(size, off + 1200));
      ASSERT_TRUE(track->WriteRTP(p));
      if (log) log->push_back(p);
    }
    ts += 3000;
  };
  bool warm = false;
  for (int i = 0; i < 100 && !warm; ++i) {
    writeFrame(300, i, nullptr);
    warm = remote.next("rtp", 0s).has_value() || remote.next("rtp", 1s).has_value();
  }
  ASSERT_TRUE(warm);
  std::vector<RTPPacket> sent;
  // Frames of 3000, 3500 and 4000 bytes give 3 + 3 + 4 = 10 logged packets.
  for (int f = 0; f < 3; ++f) writeFrame(3000 + 500 * f, f, &sent);
  std::size_t matched = 0;
  while (matched < sent.size()) {
    auto ev = remote.next("rtp", 10s);
    ASSERT_TRUE(ev) << "received " << matched << " of " << sent.size();
    // Packets that arrive before the first logged sequence number are left over from the warm-up
    // and are skipped.
    if (matched == 0 && (*ev)["seq"] != sent[0].SequenceNumber) continue;  // warm-up
    const RTPPacket& want = sent[matched++];
    SCOPED_TRACE(matched);
    EXPECT_EQ((*ev)["seq"], want.SequenceNumber);
    EXPECT_EQ((*ev)["ts"], want.Timestamp);
    EXPECT_EQ((*ev)["marker"], want.Marker);
    EXPECT_EQ((*ev)["pt"], 97);
    EXPECT_EQ((*ev)["ssrc"], track->SSRC());
    EXPECT_EQ((*ev)["hex"], toHex(want.Payload));
  }
  EXPECT_TRUE(host.Close());
}

}  // namespace
}  // namespace korvel

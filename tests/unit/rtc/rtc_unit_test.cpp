// The pure parts of the peer link: the ICE server list, webrtcbin's URL
// forms, candidate checks, RTP wire format and the one-time signal.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "rtc/config.h"
#include "rtc/ice.h"
#include "rtc/once_signal.h"
#include "rtc/rtp.h"

namespace korvel {
namespace {

TEST(BuildWebRTCConfig, ServerListFromSettings) {
  struct Case {
    const char* name;
    CommonConfig in;
    std::vector<ICEServer> want;
  };
  const Case cases[] = {
      {"none", {}, {}},
      {"blank urls count as unset", [] { CommonConfig c; c.STUNURL = "  "; c.TURNURL = "\t"; return c; }(), {}},
      {"stun kept untrimmed",
       [] { CommonConfig c; c.STUNURL = " stun:stun.example.org:3478"; return c; }(),
       {{{" stun:stun.example.org:3478"}, "", ""}}},
      {"turn only carries user and password",
       [] { CommonConfig c; c.TURNURL = "turn:relay.example.org:3478"; c.TURNUser = "u"; c.TURNPass = "p"; return c; }(),
       {{{"turn:relay.example.org:3478"}, "u", "p"}}},
      {"stun first",
       [] {
         CommonConfig c;
         c.TURNURL = "turn:t:1";
         c.STUNURL = "stun:s:2";
         c.TURNUser = "user";
         c.TURNPass = "pass";
         return c;
       }(),
       {{{"stun:s:2"}, "", ""}, {{"turn:t:1"}, "user", "pass"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WebRTCConfig got = BuildWebRTCConfig(c.in);
    ASSERT_EQ(got.ICEServers.size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(got.ICEServers[i].URLs, c.want[i].URLs);
      EXPECT_EQ(got.ICEServers[i].Username, c.want[i].Username);
      EXPECT_EQ(got.ICEServers[i].Credential, c.want[i].Credential);
    }
    EXPECT_EQ(got.TransportPolicy, ICETransportPolicy::All);
  }
}

TEST(WebrtcbinICEURL, ConvertsConfigurationForms) {
  struct Case {
    const char* url;
    const char* user;
    const char* pass;
    const char* want;  // nullptr: an error
  };
  const Case cases[] = {
      {"stun:stun.example.org:3478", "", "", "stun://stun.example.org:3478"},
      {" stun:127.0.0.1:19302 ", "", "", "stun://127.0.0.1:19302"},
      {"STUN:host:1", "", "", "stun://host:1"},
      {"turn:127.0.0.1:3478", "user", "pass", "turn://user:pass@127.0.0.1:3478"},
      {"turn:relay:3478?transport=tcp", "a@b", "p:w/d", "turn://a%40b:p%3Aw%2Fd@relay:3478?transport=tcp"},
      {"turns:relay:5349", "u", "p", "turns://u:p@relay:5349"},
      {"http://example.org", "", "", nullptr},
      {"stun:", "", "", nullptr},
      {"nonsense", "", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = rtcimpl::webrtcbinICEURL(c.url, c.user, c.pass);
    if (c.want == nullptr) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ValidateCandidate, AcceptsCandidateLinesOnly) {
  EXPECT_TRUE(rtcimpl::validateCandidate("candidate:1 1 UDP 2013266431 192.168.1.2 40000 typ host"));
  EXPECT_TRUE(rtcimpl::validateCandidate("a=candidate:1 1 udp 2013266431 ::1 40000 typ host generation 0"));
  EXPECT_TRUE(rtcimpl::validateCandidate("842163049 1 udp 1677729535 1.2.3.4 5000 typ srflx raddr 0.0.0.0 rport 0"));
  EXPECT_FALSE(rtcimpl::validateCandidate("candidate:1 1 UDP"));
  EXPECT_FALSE(rtcimpl::validateCandidate("candidate:1 x UDP 1 1.2.3.4 5 typ host"));
  EXPECT_FALSE(rtcimpl::validateCandidate("hello world"));
}

TEST(RTPWire, RoundTripAndMalformedPackets) {
  RTPPacket p;
  p.Marker = true;
  p.PayloadType = 97;
  p.SequenceNumber = 0xBEEF;
  p.Timestamp = 0xDEADBEEF;
  p.SSRC = 0x01020304;
  p.Payload = {0xFF, 0xD8, 0x00, 0xFF, 0xD9};
  auto wire = MarshalRTP(p);
  ASSERT_EQ(wire.size(), 17u);
  EXPECT_EQ(wire[0], 0x80);
  EXPECT_EQ(wire[1], 0x80 | 97);
  auto back = ParseRTP(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Marker, true);
  EXPECT_EQ(back->PayloadType, 97);
  EXPECT_EQ(back->SequenceNumber, 0xBEEF);
  EXPECT_EQ(back->Timestamp, 0xDEADBEEFu);
  EXPECT_EQ(back->SSRC, 0x01020304u);
  EXPECT_EQ(back->Payload, p.Payload);

  // One CSRC, a one-word extension and two bytes of padding around "AB".
  std::vector<std::uint8_t> ext = {0xB1, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3,
                                   0xBE, 0xDE, 0, 1, 1, 2, 3, 4, 'A', 'B', 0, 2};
  auto parsed = ParseRTP(ext);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(parsed->Payload, (std::vector<std::uint8_t>{'A', 'B'}));

  EXPECT_FALSE(ParseRTP(std::vector<std::uint8_t>(11, 0x80)));
  EXPECT_FALSE(ParseRTP(std::vector<std::uint8_t>(12, 0x40)));                             // version 1
  EXPECT_FALSE(ParseRTP(std::vector<std::uint8_t>{0x81, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));  // CSRC missing
  std::vector<std::uint8_t> badPad = {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'x', 9};
  EXPECT_FALSE(ParseRTP(badPad));
}

TEST(OnceSignal, RaisesOnceForEveryWaiter) {
  OnceSignal sig;
  EXPECT_FALSE(sig.waitFor(std::chrono::milliseconds(1)));
  std::stop_source stop;
  std::atomic<bool> stopped{false};
  std::jthread cancelled([&] { stopped = !sig.wait(stop.get_token()); });
  stop.request_stop();
  cancelled.join();
  EXPECT_TRUE(stopped.load());

  std::atomic<int> woken{0}, subscribed{0};
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 4; ++i) waiters.emplace_back([&] { woken += sig.wait() ? 1 : 0; });
  sig.subscribe([&] { ++subscribed; });
  EXPECT_TRUE(sig.raise());
  EXPECT_FALSE(sig.raise());
  waiters.clear();
  EXPECT_EQ(woken.load(), 4);
  EXPECT_EQ(subscribed.load(), 1);
  sig.subscribe([&] { ++subscribed; });  // already raised: runs at once
  EXPECT_EQ(subscribed.load(), 2);
  EXPECT_TRUE(sig.raised());
}

}  // namespace
}  // namespace korvel

// The signalling client against a real korvel-server.
#include <gtest/gtest.h>

#include "server_fixture.h"
#include "signal/client.h"
#include "support.h"

namespace korvel::signalling {
namespace {

using korvel::testing::KorvelServer;
using korvel::testing::waitFor;

// Runs the signalling client against a real korvel-server started for each test, with one user
// whose API key lets connections register as hosts. host() sends a hello carrying the key and a
// code, then waits for the count of "host registered" lines in the server log to grow. viewer()
// sends a hello and then a host_prompt carrying its password, which the service forwards to the
// host. next() skips the service's ping envelopes, so tests see only relayed traffic and errors.
// kWait bounds each single wait at 15 seconds.
constexpr auto kWait = std::chrono::seconds(15);

// The next envelope that is not one of the service's pings.
std::optional<Envelope> next(Client& c) {
  for (;;) {
    auto e = c.Read().popFor(kWait);
    // Returns empty on timeout or when the stream has closed. A ping is dropped, and the loop
    // waits again with a fresh 15-second budget.
    if (!e || e->Type != "ping") return e;
  }
}

Envelope envelope(std::string type, std::string code, std::string payload) {
  return Envelope{std::move(type), std::move(code), std::move(payload)};
}

class SignalClientServerTest : public ::testing::Test {
 protected:
  void startServer(KorvelServer::Options options = {}) {
    auto s = KorvelServer::start(options);
    ASSERT_TRUE(s.ok()) << s.error().text();
    // Tests call this first; server and apiKey stay unset until then.
    server = std::move(*s);
    auto key = server->addUserWithKey("host@example.org");
    ASSERT_TRUE(key.ok()) << key.error().text();
    apiKey = *key;
  }

  std::shared_ptr<Client> dial(bool insecure = false) {
    auto c = Dial({}, server->signallingURL(), insecure, discardLogger());
    EXPECT_TRUE(c.ok()) << c.error().text();
    // On failure it records a non-fatal test failure and returns nullptr, so callers must check
    // the pointer.
    return c.ok() ? *c : nullptr;
  }

  // A host registered under `code`, once the service has taken its hello.
  std::shared_ptr<Client> host(const std::string& code, bool insecure = false) {
    auto c = dial(insecure);
    if (!c) return c;
    // The count is taken before the hello, so a registration line from an earlier host cannot
    // satisfy the wait.
    const size_t before = countRegistered();
    // The device name is derived from the code, so each code gets its own device.
    EXPECT_TRUE(c->Write(envelope("hello", "", MustRaw(HelloPayload{"host", {{"api_key", apiKey}}, "dev-" + code, code}))).ok());
    EXPECT_TRUE(waitFor([&] { return countRegistered() > before; }, kWait)) << server->log();
    return c;
  }

  // The viewer hello carries no credentials. The password travels in the host_prompt envelope,
  // which is addressed by the code.
  std::shared_ptr<Client> viewer(const std::string& code, const std::string& password, bool insecure = false) {
    auto c = dial(insecure);
    if (!c) return c;
    EXPECT_TRUE(c->Write(envelope("hello", "", MustRaw(HelloPayload{"viewer", {}, "", code}))).ok());
    EXPECT_TRUE(c->Write(envelope("host_prompt", code,
                                  MustRaw(HostPromptPayload{"Viewer", "v@example.org", "linux", password, ""})))
                    .ok());
    return c;
  }

  size_t countRegistered() const {
    const std::string log = server->log();
    size_t n = 0;
    // Each search restarts one character past the last match, so every occurrence is counted.
    for (size_t at = log.find("host registered"); at != std::string::npos; at = log.find("host registered", at + 1)) ++n;
    return n;
  }

  std::unique_ptr<KorvelServer> server;
  std::string apiKey;
};

// The host first receives the viewer's prompt with its password, and the host's host_allow then
// reaches the viewer. After that, each scripted envelope goes from its sender to the other side.
TEST_F(SignalClientServerTest, RelaysAWholeSessionBetweenHostAndViewer) {
  startServer();
  const std::string code = "123456789";
  auto h = host(code);
  auto v = viewer(code, "654321");
  ASSERT_TRUE(h && v);

  auto prompt = next(*h);
  ASSERT_TRUE(prompt);
  EXPECT_EQ(prompt->Type, "host_prompt");
  EXPECT_EQ(prompt->SessionID, code);
  HostPromptPayload p;
  ASSERT_TRUE(DecodePayload(*prompt, p).ok());
  EXPECT_EQ(p.AccessPassword, "654321");
  EXPECT_EQ(p.ViewerName, "Viewer");

  ASSERT_TRUE(h->Write(envelope("host_allow", code, MustRaw(HostAllowPayload{"ok"}))).ok());
  auto allow = next(*v);
  ASSERT_TRUE(allow);
  EXPECT_EQ(allow->Type, "host_allow");

  // Every later envelope passes unchanged, payload bytes included.
  const std::vector<std::pair<Client*, Envelope>> script = {
      {v.get(), envelope("ice", code, R"({"candidate":"candidate:1 1 UDP 1 10.0.0.1 5000 typ host", "sdpMid":"0"})")},
      {v.get(), envelope("offer", code, MustRaw(SDPPayload{"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n"}))},
      {h.get(), envelope("ice", code, MustRaw(ICEPayload{"candidate:2", std::string("0"), std::uint16_t(0)}))},
      {h.get(), envelope("answer", code, MustRaw(SDPPayload{"v=0\r\no=- 2 2 IN IP4 0.0.0.0\r\n"}))},
      {v.get(), envelope("bye", code, MustRaw(ByePayload{{"reason", "viewer_exit"}}))},
  };
  for (const auto& [from, e] : script) {
    SCOPED_TRACE(e.Type);
    ASSERT_TRUE(from->Write(e).ok());
    // Each entry is sent by one side, so the receiver is whichever of the two clients did not send
    // it.
    Client& to = from == v.get() ? *h : *v;
    auto got = next(to);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Type, e.Type);
    EXPECT_EQ(got->SessionID, e.SessionID);
    EXPECT_EQ(got->Payload, e.Payload);
  }

  const std::string log = server->log();
  // The temporary password, the API key and the start of the SDP bodies must not appear in the
  // server log.
  for (const std::string& secret : {std::string("654321"), apiKey, std::string("v=0")}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "server log holds " << secret;
  }
}

// A viewer naming a code with no host gets an error carrying the service's offline text. A host
// hello with a wrong key gets an error and then a normal close.
TEST_F(SignalClientServerTest, UnknownCodeGetsAnErrorAndAWrongKeyIsRefused) {
  startServer();
  auto v = viewer("999999999", "111111");
  ASSERT_TRUE(v);
  auto e = next(*v);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Type, "error");
  ErrorPayload err;
  ASSERT_TRUE(DecodePayload(*e, err).ok());
  EXPECT_EQ(err.Message, "устройство не в сети");

  auto h = dial();
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->Write(envelope("hello", "", MustRaw(HelloPayload{"host", {{"api_key", "kv_wrong"}}, "d", "1"}))).ok());
  auto refused = next(*h);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Type, "error");
  // The service then closes normally: no read error, just the end.
  EXPECT_FALSE(h->Read().popFor(kWait).has_value());
  EXPECT_TRUE(h->Read().drained());
  EXPECT_FALSE(h->Errors().pop().has_value());
}

TEST_F(SignalClientServerTest, DisconnectsReachTheOtherSideAsBye) {
  startServer();
  const std::string code = "222333444";
  auto h = host(code);
  auto v = viewer(code, "1");
  ASSERT_TRUE(h && v);
  ASSERT_TRUE(next(*h));
  ASSERT_TRUE(h->Write(envelope("host_allow", code, MustRaw(HostAllowPayload{"ok"}))).ok());
  ASSERT_TRUE(next(*v));
  // Closing the admitted viewer reaches the host as bye with the session's code.
  ASSERT_TRUE(v->Close().ok());
  auto bye = next(*h);
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->Type, "bye");
  EXPECT_EQ(bye->SessionID, code);

  // The other way round: the admitted viewer hears "bye", one still waiting
  // for a verdict hears that the device went offline.
  auto admitted = viewer(code, "1");
  ASSERT_TRUE(admitted);
  ASSERT_TRUE(next(*h));
  ASSERT_TRUE(h->Write(envelope("host_allow", code, MustRaw(HostAllowPayload{"ok"}))).ok());
  ASSERT_TRUE(next(*admitted));
  // The host reads this second viewer's prompt but never answers it, so that viewer is still
  // waiting when the host closes.
  auto waiting = viewer(code, "2");
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(next(*h));
  ASSERT_TRUE(h->Close().ok());
  auto hostGone = next(*admitted);
  ASSERT_TRUE(hostGone);
  EXPECT_EQ(hostGone->Type, "bye");
  auto offline = next(*waiting);
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->Type, "error");
}

TEST_F(SignalClientServerTest, ServiceSendsItsOwnPings) {
  // With a one-second interval the service pings soon after registration. This is read with raw
  // Read, because next() would skip the ping.
  startServer({.pingIntervalSeconds = 1});
  auto h = host("555666777");
  ASSERT_TRUE(h);
  auto e = h->Read().popFor(kWait);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Type, "ping");
}

TEST_F(SignalClientServerTest, PromptsAreLimitedPerCode) {
  // With a limit of two, the first two viewers' prompts reach the host and are denied. The third
  // viewer gets an error and the host is not prompted, so the host is read only for the first two.
  startServer({.promptLimit = 2});
  const std::string code = "777888999";
  auto h = host(code);
  ASSERT_TRUE(h);
  std::vector<std::string> answers;
  for (int i = 0; i < 3; ++i) {
    auto v = viewer(code, "000000");
    ASSERT_TRUE(v);
    if (i < 2) {
      ASSERT_TRUE(next(*h));  // the host saw the prompt
      ASSERT_TRUE(h->Write(envelope("host_deny", code, MustRaw(HostDenyPayload{"неверный временный пароль"}))).ok());
    }
    auto e = next(*v);
    ASSERT_TRUE(e);
    answers.push_back(e->Type);
  }
  EXPECT_EQ(answers, (std::vector<std::string>{"host_deny", "host_deny", "error"}));
}

TEST_F(SignalClientServerTest, OversizedMessageEndsTheConnectionWithAnError) {
  startServer();
  auto c = dial();
  ASSERT_TRUE(c);
  // The body is about 1.1 MB, larger than the service accepts in one message.
  const std::string big = "{\"sdp\":\"" + std::string(1100000, 'x') + "\"}";
  ASSERT_TRUE(c->Write(envelope("offer", "1", big)).ok());
  // The service refuses it (close 1009, or a reset when the rest of the
  // message is still unread): either way a read error, then the end.
  auto err = c->Errors().popFor(kWait);
  ASSERT_TRUE(err);
  EXPECT_FALSE(c->Read().popFor(kWait).has_value());
  EXPECT_TRUE(waitFor([&] { return server->log().find("message over the size limit") != std::string::npos; }, kWait))
      << server->log();
}

TEST_F(SignalClientServerTest, SelfSignedTLSNeedsTheInsecureSwitch) {
  startServer({.tls = true});
  // Without the insecure switch, the client rejects the server's self-signed certificate during
  // the TLS handshake.
  auto refused = Dial({}, server->signallingURL(), false, discardLogger());
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text().find("tls handshake"), std::string::npos) << refused.error().text();

  const std::string code = "101202303";
  // With the switch, a full prompt exchange works over TLS.
  auto h = host(code, true);
  auto v = viewer(code, "42", true);
  ASSERT_TRUE(h && v);
  auto prompt = next(*h);
  ASSERT_TRUE(prompt);
  EXPECT_EQ(prompt->Type, "host_prompt");
}

}  // namespace
}  // namespace korvel::signalling

// A real TURN server (coturn on loopback) with relay-only candidates: the
// TURN entry of BuildWebRTCConfig reaches webrtcbin and the statistics read
// as relayed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "core/subprocess.h"
#include "peer_pair.h"
#include "support.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using testing::PeerPair;

// A UDP port that was free a moment ago (coturn listens on UDP and TCP).
int freeLoopbackPort() {
  // Port 0 lets the kernel choose a port, and getsockname reads it back. The socket is then
  // closed, so the port is only likely to be free when coturn binds it. 0 signals failure.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return 0;
  }
  ::close(fd);
  // sin_port is in network byte order; ntohs gives the host value.
  return ntohs(addr.sin_port);
}

class Coturn {
 public:
  static constexpr const char* kUser = "korvel";
  static constexpr const char* kPassword = "p@ss:word/1";  // needs escaping in webrtcbin's URL form

  // Fails when turnserver is not on PATH or no port was found. After that it writes the config,
  // launches coturn and waits for it to be ready.
  Status start() {
    auto path = lookPath("turnserver");
    if (!path) return path.error();
    port_ = freeLoopbackPort();
    if (port_ == 0) return Error("no free port");
    const std::string conf = dir_.file("turn.conf");
    // lt-cred-mech with a single user line makes coturn accept only the kUser/kPassword long-term
    // credentials, under the given realm.
    testing::writeFile(conf, "listening-ip=127.0.0.1\n"
                             "relay-ip=127.0.0.1\n"
                             "listening-port=" + std::to_string(port_) + "\n"
                             "lt-cred-mech\n"
                             "user=" + std::string(kUser) + ":" + kPassword + "\n"
                             "realm=korvel.test\n"
                             "no-tls\nno-dtls\nno-cli\nfingerprint\n"
                             // Both peers relay through 127.0.0.1.
                             "allow-loopback-peers\n"
                             "userdb=" + dir_.file("turndb") + "\n"
                             "pidfile=" + dir_.file("turn.pid") + "\n"
                             "log-file=" + dir_.file("turn.log") + "\n"
                             "simple-log\n");
    ProcessOptions options;
    options.argv = {*path, "-c", conf};
    // coturn's own output is discarded; readiness and failures are read from the log file named in
    // the config.
    options.stdoutMode = ProcessOptions::Stream::Null;
    options.stderrMode = ProcessOptions::Stream::Null;
    auto proc = Process::start(options);
    if (!proc) return proc.error();
    proc_ = std::move(*proc);
    // Ready once its listeners are up; ICE would retry anyway, this only
    // keeps the test from depending on that.
    if (!testing::waitFor([&] { return log().find("Total General servers") != std::string::npos; }, 15s)) {
      return Error("turnserver did not start: " + log());
    }
    return okStatus();
  }

  // The URL carries no credentials; they travel separately through TURNUser and TURNPass.
  std::string url() const { return "turn:127.0.0.1:" + std::to_string(port_); }
  std::string log() const { return testing::readFile(dir_.file("turn.log")); }

 private:
  // dir_ is declared before proc_, so the process is destroyed before its directory.
  testing::TempDir dir_{"korvel-turn"};
  int port_ = 0;
  std::unique_ptr<Process> proc_;
};

TEST(TurnRelay, RelayOnlyPeersConnectThroughCoturn) {
  Coturn turn;
  ASSERT_TRUE(turn.start());

  CommonConfig settings;
  settings.TURNURL = turn.url();
  settings.TURNUser = Coturn::kUser;
  settings.TURNPass = Coturn::kPassword;
  PeerPair::Options options;
  options.config = BuildWebRTCConfig(settings);
  // Exactly one ICE server, the TURN entry; with the relay policy below, connect can only succeed
  // through coturn.
  ASSERT_EQ(options.config.ICEServers.size(), 1u);
  options.config.TransportPolicy = ICETransportPolicy::Relay;  // test-only: nothing but relayed candidates
  PeerPair pair(options);
  ASSERT_TRUE(pair.create());
  ASSERT_TRUE(pair.connect(20s)) << ::testing::PrintToString(pair.errors()) << turn.log();

  ASSERT_TRUE(pair.viewer()->SendText("через TURN"));
  auto m = pair.host()->Messages().popFor(10s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text(), "через TURN");

  // Media through the relay as well.
  auto track = pair.hostTrack();
  ASSERT_TRUE(track);
  std::shared_ptr<RemoteTrack> remote;
  std::uint16_t seq = 1;
  // Each 800-byte packet is a whole frame with the marker set and a fresh sequence number. Up to
  // 200 tries of 50 ms each give the remote track about 10 seconds to appear.
  for (int i = 0; i < 200 && !remote; ++i) {
    RTPPacket p;
    p.SequenceNumber = seq++;
    p.Timestamp = 3000u * i;
    p.Marker = true;
    p.Payload.assign(800, static_cast<std::uint8_t>(i));
    ASSERT_TRUE(track->WriteRTP(p));
    if (auto got = pair.viewerTracks.popFor(50ms)) remote = *got;
  }
  ASSERT_TRUE(remote);
  ASSERT_TRUE(remote->ReadRTP());

  // Both roles must report a single nominated, succeeded pair.
  for (const PeerPtr& peer : {pair.viewer(), pair.host()}) {
    SCOPED_TRACE(peer->Role());
    auto stats = peer->GetStats();
    ASSERT_TRUE(stats) << stats.error().text();
    ASSERT_EQ(stats->CandidatePairs.size(), 1u);
    const CandidatePairStats& p = stats->CandidatePairs[0];
    EXPECT_TRUE(p.Nominated);
    EXPECT_EQ(p.State, "succeeded");
    // Relayed whichever way webrtcbin labels the two candidates.
    bool relayed = false;
    for (const auto& c : stats->Candidates) {
      // Only the two candidates of the selected pair count. If either is a relay candidate, the
      // path went through coturn.
      if ((c.ID == p.LocalCandidateID || c.ID == p.RemoteCandidateID) && c.CandidateType == "relay") relayed = true;
    }
    EXPECT_TRUE(relayed);
  }
  (void)pair.viewer()->Close();
  (void)pair.host()->Close();
}

}  // namespace
}  // namespace korvel

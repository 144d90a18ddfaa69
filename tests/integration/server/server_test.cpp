// korvel-server as its users meet it: the administration commands, the
// database it keeps, the API's refusals and the ownership of public codes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/account.h"
#include "account/http_client.h"
#include "server_fixture.h"
#include "signal/client.h"
#include "support.h"

namespace korvel::server {
namespace {

using korvel::testing::KorvelServer;
using korvel::testing::readFile;
using korvel::testing::TempDir;

// Drives the korvel-server binary as a subprocess and as a running fixture, and checks what its
// users observe. runServer starts the binary with the given arguments, writes the input to stdin,
// and collects stdout and stderr merged together with a status text that stays empty on success.
// The command test runs several commands against one database file, so each step sees the state
// the earlier ones left behind. The API test sends one HTTP request per table row and compares
// status codes. The signalling test first obtains a public code through the device heartbeat, and
// then two users' hosts try to claim it.
struct Run {
  std::string status;  // "" for exit status 0
  std::string output;
};

// Puts the binary path in front of the arguments as argv[0]. Stdin receives all of input and is
// then closed, so a command reading a password line sees end of input after it. Output is read in
// 4096-byte chunks until read fails or returns 0, and only then is the process waited on, so a
// child writing more than a pipe holds is not left blocked. If the start fails, its error text
// becomes the status and the output is empty.
Run runServer(std::vector<std::string> args, const std::string& input = "") {
  args.insert(args.begin(), KorvelServer::binaryPath());
  auto proc = Process::start({.argv = args,
                              .stdinMode = ProcessOptions::Stream::Pipe,
                              .stdoutMode = ProcessOptions::Stream::Pipe,
                              .stderrMode = ProcessOptions::Stream::ToStdout,
                              .extraEnv = {}});
  if (!proc) return {proc.error().text(), ""};
  (void)(*proc)->writeAll(input);
  (*proc)->closeStdin();
  Run run;
  std::uint8_t buf[4096];
  for (;;) {
    auto n = (*proc)->read(std::span(buf, sizeof buf));
    if (!n || *n == 0) break;
    run.output.append(reinterpret_cast<const char*>(buf), *n);
  }
  // The wait is reached only after stdout has hit end of stream. A non-zero exit becomes error
  // text such as "exit status 1", which the tests compare directly.
  auto st = (*proc)->wait();
  if (!st) run.status = st.error().text();
  return run;
}

// The steps share one database file in the temporary directory, so their order matters: the
// duplicate check relies on the first add having written the user.
TEST(ServerCommandTest, AdministersAccountsInTheDatabase) {
  TempDir dir;
  const std::string db = dir.file("k.db");
  EXPECT_EQ(runServer({"user", "add", "a@example.org", "--db", db}, "pass word\n").status, "");
  // This address differs from the first only in letter case, yet it is refused as an existing
  // user, so addresses are matched without regard to case.
  auto again = runServer({"user", "add", "A@example.org", "--db", db}, "other\n");
  EXPECT_EQ(again.status, "exit status 1");
  EXPECT_NE(again.output.find("user already exists"), std::string::npos) << again.output;
  // An empty password line is refused.
  EXPECT_EQ(runServer({"user", "add", "b@example.org", "--db", db}, "\n").status, "exit status 1");
  EXPECT_EQ(runServer({"user", "add", "not-an-address", "--db", db}, "x\n").status, "exit status 1");

  EXPECT_EQ(runServer({"policy", "set", "a@example.org", "--allow-chat=maybe", "--db", db}).status, "exit status 1");
  EXPECT_EQ(runServer({"policy", "set", "nobody@example.org", "--allow-chat=false", "--db", db}).status,
            "exit status 1");
  // Setting one flag prints the whole policy. require_confirmation is expected to be true even
  // though this command never sets it.
  auto policy = runServer({"policy", "set", "a@example.org", "--allow-chat=false", "--db", db});
  EXPECT_EQ(policy.status, "");
  EXPECT_NE(policy.output.find("allow_chat=false"), std::string::npos) << policy.output;
  EXPECT_NE(policy.output.find("require_confirmation=true"), std::string::npos) << policy.output;

  // The public URL carries a path that the bundle drops. api_url keeps only the scheme, host and
  // port. signalling_url switches the scheme to wss and appends /ws. stun_url uses the host with
  // port 3478.
  auto bundle = runServer({"bundle", "a@example.org", "--db", db, "--public-url", "https://remote.example.org:8443/x",
                           "--insecure-tls"});
  ASSERT_EQ(bundle.status, "") << bundle.output;
  // ordered_json keeps the key order of the printed JSON, so the comparison below also checks that
  // the fields appear in exactly this order.
  auto j = nlohmann::ordered_json::parse(bundle.output);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"api_url", "api_key", "user_email", "signalling_url", "stun_url",
                                            "insecure_tls"}));
  EXPECT_EQ(j["api_url"], "https://remote.example.org:8443");
  EXPECT_EQ(j["user_email"], "a@example.org");
  EXPECT_EQ(j["signalling_url"], "wss://remote.example.org:8443/ws");
  EXPECT_EQ(j["stun_url"], "stun:remote.example.org:3478");
  const std::string key = j["api_key"];
  EXPECT_GE(key.size(), 32u);  // at least 128 random bits

  // Without --public-url a bundle cannot be built, so the command fails with status 1.
  auto noAddress = runServer({"bundle", "a@example.org", "--db", db});
  EXPECT_EQ(noAddress.status, "exit status 1");

  // Neither the password nor the key is stored as written.
  const std::string stored = readFile(db) + readFile(db + "-wal");
  // The write-ahead log file is read too, because recent writes may still sit there rather than in
  // the main database file.
  EXPECT_FALSE(stored.empty());
  EXPECT_EQ(stored.find("pass word"), std::string::npos);
  EXPECT_EQ(stored.find(key), std::string::npos);
  // A record with this hash prefix must appear somewhere in the stored bytes.
  EXPECT_NE(stored.find("pbkdf2-sha256$"), std::string::npos);

  EXPECT_EQ(runServer({"--help"}).status, "");
  // An unknown command and an unknown option are usage errors with status 2, which is distinct
  // from the status 1 of a command that ran and failed.
  EXPECT_EQ(runServer({"frobnicate"}).status, "exit status 2");
  EXPECT_EQ(runServer({"--no-such-option"}).status, "exit status 2");
  EXPECT_EQ(runServer({"--db", db}).status, "exit status 1");  // serving needs --listen
}

// Each row is one HTTP exchange with a server holding one user and its API key. A missing or
// unknown bearer token gets 401, while a lower-case scheme word still authenticates.
TEST(ServerApiTest, RefusesWhatItDoesNotServe) {
  auto server = KorvelServer::start();
  ASSERT_TRUE(server.ok()) << server.error().text();
  auto key = (*server)->addUserWithKey("a@example.org");
  ASSERT_TRUE(key.ok()) << key.error().text();
  struct Case {
    std::string method, path, auth, body;
    int want;
  };
  const Case cases[] = {
      {"GET", "/api/v1/policies/current", "", "", 401},
      {"GET", "/api/v1/policies/current", "Bearer kv_nope", "", 401},
      {"GET", "/api/v1/policies/current", "bearer " + *key, "", 200},
      {"POST", "/api/v1/devices/register", "Bearer " + *key, "{}", 400},
      {"POST", "/api/v1/devices/register", "Bearer " + *key, "not json", 400},
      {"POST", "/api/v1/auth/login", "", "{\"email\":1}", 400},
      {"GET", "/api/v1/auth/login", "", "", 405},
      {"GET", "/api/v2/anything", "", "", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // httpExchange succeeding only means that a response arrived, so refusal statuses such as 401
    // are read from resp->status.
    account::HttpRequest req{c.method, (*server)->apiURL() + c.path, {}, c.body};
    if (!c.auth.empty()) req.headers.push_back({"Authorization", c.auth});
    auto resp = account::httpExchange({}, req, {});
    ASSERT_TRUE(resp.ok()) << resp.error().text();
    EXPECT_EQ(resp->status, c.want) << resp->body;
  }
}

// The heartbeat loop runs until its first callback delivers the code assigned to owner-device and
// then stops itself. The error callback stops it too, which leaves code empty and fails the
// assertion.
TEST(ServerSignallingTest, PublicCodeBelongsToItsDevice) {
  auto server = KorvelServer::start();
  ASSERT_TRUE(server.ok()) << server.error().text();
  auto owner = (*server)->addUserWithKey("owner@example.org");
  auto intruder = (*server)->addUserWithKey("intruder@example.org");
  ASSERT_TRUE(owner.ok() && intruder.ok());

  std::optional<std::string> code;
  std::stop_source stop;
  account::runDeviceHeartbeat(
      stop.get_token(), (*server)->apiURL(), *owner, "owner-device", false,
      [&](const std::string& c) {
        code = c;
        stop.request_stop();
      },
      [&](const Error&) { stop.request_stop(); });
  ASSERT_TRUE(code);

  // Opens a fresh signalling connection and sends a host hello carrying the given API key and
  // device name, together with the owner's code.
  auto hello = [&](const std::string& key, const std::string& device) {
    auto c = signalling::Dial({}, (*server)->signallingURL(), false, discardLogger());
    EXPECT_TRUE(c.ok());
    EXPECT_TRUE((*c)->Write({"hello", "",
                             signalling::MustRaw(signalling::HelloPayload{"host", {{"api_key", key}}, device, *code})})
                    .ok());
    return *c;
  };
  // A hello from another user's key claiming the same code is answered with an error envelope
  // whose code is code_in_use.
  auto refused = hello(*intruder, "intruder-device");
  auto e = refused->Read().popFor(std::chrono::seconds(15));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Type, "error");
  signalling::ErrorPayload err;
  ASSERT_TRUE(signalling::DecodePayload(*e, err).ok());
  EXPECT_EQ(err.Code, "code_in_use");

  // The owner's device gets it; its own reconnection replaces the old one.
  auto first = hello(*owner, "owner-device");
  // The server log is polled because the test sees registration only there. The second hello must
  // follow a completed registration, so that it exercises replacement rather than a race between
  // two first registrations.
  ASSERT_TRUE(korvel::testing::waitFor(
      [&] { return (*server)->log().find("host registered") != std::string::npos; }, std::chrono::seconds(15)));
  auto second = hello(*owner, "owner-device");
  EXPECT_FALSE(first->Read().popFor(std::chrono::seconds(15)).has_value());  // closed normally
  // The replacing connection stays open with nothing queued.
  EXPECT_FALSE(second->Read().tryPop().has_value());
  EXPECT_FALSE(second->Read().closed());
}

}  // namespace
}  // namespace korvel::server

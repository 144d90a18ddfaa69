// A real korvel-server for tests and benchmarks: a child process listening on
// 127.0.0.1 with a free port, with its own database (and, for TLS, its own
// self-signed certificate for 127.0.0.1 and localhost) in a temp directory.
//
//   auto server = KorvelServer::start();            // ASSERT_TRUE(server.ok())
//   auto key = (*server)->addUserWithKey("host@example.org");
//   Dial(stop, (*server)->signallingURL(), false, logger);
//   backendLogin(stop, (*server)->apiURL(), false, "host@example.org", "password");
//
// Clients of a TLS server must skip certificate checks (insecure TLS) or
// trust certPath(). The server is killed when the object goes away.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/subprocess.h"
#include "support.h"

namespace korvel::testing {

class KorvelServer {
 public:
  struct Options {
    bool tls = false;
    int pingIntervalSeconds = 20;  // the service's own "ping" envelopes
    int promptLimit = 10;          // "host_prompt" attempts per code ...
    int promptWindowSeconds = 600; // ... within this many seconds
  };

  // Starts build/server/korvel-server and waits until it listens.
  static Result<std::unique_ptr<KorvelServer>> start(const Options& options);
  static Result<std::unique_ptr<KorvelServer>> start() { return start(Options{}); }
  ~KorvelServer();
  KorvelServer(const KorvelServer&) = delete;
  KorvelServer& operator=(const KorvelServer&) = delete;

  const std::string& address() const { return address_; }  // "127.0.0.1:PORT"
  std::string apiURL() const;         // "http://127.0.0.1:PORT" or "https://..."
  std::string signallingURL() const;  // "ws://127.0.0.1:PORT/ws" or "wss://..."
  const std::string& certPath() const { return certPath_; }  // empty without TLS
  std::string dbPath() const { return dir_.file("korvel.db"); }

  // `korvel-server user add`: a new account with this password.
  Status addUser(const std::string& email, const std::string& password);
  // `korvel-server policy set EMAIL FLAGS...`, e.g. {"--require-confirmation=false"}.
  Status setPolicy(const std::string& email, const std::vector<std::string>& flags);
  // `korvel-server bundle`: the korvel.json text, with a new API key.
  Result<std::string> bundle(const std::string& email);
  // A new API key of an existing account.
  Result<std::string> apiKey(const std::string& email);
  // addUser, then apiKey.
  Result<std::string> addUserWithKey(const std::string& email, const std::string& password = "password");

  // Everything the server has written to its standard output so far.
  std::string log() const;

  static std::string binaryPath();

 private:
  KorvelServer() = default;
  // Runs an administration command on this server's database.
  Result<std::string> admin(std::vector<std::string> args, const std::string& input = "");
  void drainOutput();

  TempDir dir_{"korvel-server"};
  Options options_;
  std::unique_ptr<Process> proc_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::string output_;
  bool outputEnded_ = false;  // the server closed its standard output
  std::string address_;
  std::string certPath_;
};

}  // namespace korvel::testing

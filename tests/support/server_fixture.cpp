#include "server_fixture.h"

#include <nlohmann/json.hpp>

#include <chrono>

#include "core/format.h"

namespace korvel::testing {

namespace {

// Runs argv with `input` on standard input; returns what it printed
// (standard output and error together) or an error with that text.
Result<std::string> runWithInput(const std::vector<std::string>& argv, const std::string& input) {
  // Standard error shares the output pipe, so the returned text, and any error built from it,
  // holds both streams.
  auto proc = Process::start({.argv = argv,
                              .stdinMode = ProcessOptions::Stream::Pipe,
                              .stdoutMode = ProcessOptions::Stream::Pipe,
                              .stderrMode = ProcessOptions::Stream::ToStdout,
                              .extraEnv = {}});
  if (!proc) return proc.error();
  // The write result is ignored. Stdin is closed in every case, so a command reading a password
  // sees end of input instead of waiting.
  if (!input.empty()) (void)(*proc)->writeAll(input);
  (*proc)->closeStdin();
  std::string output;
  std::uint8_t buf[4096];
  // All output is read before waiting on the child, so the child cannot stall on a full pipe.
  for (;;) {
    auto n = (*proc)->read(std::span(buf, sizeof buf));
    if (!n || *n == 0) break;
    output.append(reinterpret_cast<const char*>(buf), *n);
  }
  // A failed wait yields an error carrying the program name, the wait error and everything the
  // command printed.
  if (auto st = (*proc)->wait(); !st) return Error(format("%s: %s: %s", argv[0], st.error().text(), output));
  return output;
}

}  // namespace

std::string KorvelServer::binaryPath() { return buildDir() + "/server/korvel-server"; }

Result<std::unique_ptr<KorvelServer>> KorvelServer::start(const Options& options) {
  // The constructor is private, so plain new is used instead of make_unique.
  std::unique_ptr<KorvelServer> s(new KorvelServer());
  s->options_ = options;
  // Port 0 lets the server pick any free port; the real one is learnt from its log. The database
  // lives in this instance's temp directory.
  std::vector<std::string> argv = {binaryPath(),
                                   "--listen", "127.0.0.1:0",
                                   "--db", s->dbPath(),
                                   "--ping-interval", std::to_string(options.pingIntervalSeconds),
                                   "--prompt-limit", std::to_string(options.promptLimit),
                                   "--prompt-window", std::to_string(options.promptWindowSeconds),
                                   "--log-level", "debug"};
  if (options.tls) {
    s->certPath_ = s->dir_.file("cert.pem");
    const std::string key = s->dir_.file("key.pem");
    std::string out;
    auto st = runCollect({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                          "-nodes", "-keyout", key, "-out", s->certPath_, "-days", "2", "-subj", "/CN=localhost",
                          "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"},
                         std::chrono::seconds(30), {}, &out);
    // openssl's own output is included in the error.
    if (!st) return Error(format("openssl: %s: %s", st.error().text(), out));
    argv.insert(argv.end(), {"--tls-cert", s->certPath_, "--tls-key", key});
  }
  auto proc = Process::start({.argv = argv,
                              .stdinMode = ProcessOptions::Stream::Null,
                              .stdoutMode = ProcessOptions::Stream::Pipe,
                              .stderrMode = ProcessOptions::Stream::ToStdout,
                              .extraEnv = {}});
  if (!proc) return proc.error();
  s->proc_ = std::move(*proc);
  // The reader starts right after launch so the pipe is drained from the start. The raw pointer
  // stays valid because the destructor joins this thread before the object is freed.
  s->reader_ = std::thread([raw = s.get()] { raw->drainOutput(); });

  // The server logs "msg=listening address=HOST:PORT" once it accepts.
  const bool up = waitFor(
      [&] {
        std::lock_guard lock(s->mu_);
        return s->output_.find("msg=listening") != std::string::npos || s->outputEnded_;
      },
      std::chrono::seconds(30));
  // The lock is held to the end because the reader thread is still appending to output_.
  std::lock_guard lock(s->mu_);
  const size_t at = s->output_.find("msg=listening");
  if (!up || at == std::string::npos) return Error(format("korvel-server did not start: %s", s->output_));
  const size_t addr = s->output_.find("address=", at);
  const size_t end = s->output_.find_first_of(" \n", addr);
  if (addr == std::string::npos) return Error(format("korvel-server printed no address: %s", s->output_));
  s->address_ = s->output_.substr(addr + 8, end - addr - 8);
  return s;
}

// Runs on reader_ until a read returns zero or fails. It then sets outputEnded_, which start's
// wait checks to notice a server that exited.
void KorvelServer::drainOutput() {
  std::uint8_t buf[4096];
  for (;;) {
    auto n = proc_->read(std::span(buf, sizeof buf));
    // The lock is taken only after the blocking read, so log() and start are never held up while
    // the server is silent.
    std::lock_guard lock(mu_);
    if (!n || *n == 0) {
      outputEnded_ = true;
      return;
    }
    output_.append(reinterpret_cast<const char*>(buf), *n);
  }
}

// The order matters: killing ends the output so the reader's read returns and the join can finish,
// and close comes only after the reader stops using proc_.
KorvelServer::~KorvelServer() {
  // Killing the server ends its output, which lets the reader finish.
  if (proc_) proc_->kill();
  if (reader_.joinable()) reader_.join();
  if (proc_) proc_->close();
}

std::string KorvelServer::apiURL() const { return (options_.tls ? "https://" : "http://") + address_; }
std::string KorvelServer::signallingURL() const { return (options_.tls ? "wss://" : "ws://") + address_ + "/ws"; }

std::string KorvelServer::log() const {
  std::lock_guard lock(mu_);
  return output_;
}

// args is taken by value so it can be wrapped in place, e.g. {"user","add",E} becomes [binary,
// user, add, E, --db, path].
Result<std::string> KorvelServer::admin(std::vector<std::string> args, const std::string& input) {
  args.insert(args.begin(), binaryPath());
  args.insert(args.end(), {"--db", dbPath()});
  return runWithInput(args, input);
}

Status KorvelServer::addUser(const std::string& email, const std::string& password) {
  // The password goes in on stdin, followed by a line feed.
  auto out = admin({"user", "add", email}, password + "\n");
  // On success the command's output is dropped.
  if (!out) return out.error();
  return okStatus();
}

Status KorvelServer::setPolicy(const std::string& email, const std::vector<std::string>& flags) {
  std::vector<std::string> args = {"policy", "set", email};
  args.insert(args.end(), flags.begin(), flags.end());
  auto out = admin(args);
  if (!out) return out.error();
  return okStatus();
}

// Passing apiURL makes the bundle name this server's address.
Result<std::string> KorvelServer::bundle(const std::string& email) {
  return admin({"bundle", email, "--public-url", apiURL()});
}

Result<std::string> KorvelServer::apiKey(const std::string& email) {
  auto text = bundle(email);
  if (!text) return text.error();
  try {
    // A parse failure, a missing api_key or a non-string value all throw. Each is turned into an
    // error that quotes the whole bundle text.
    return nlohmann::json::parse(*text).at("api_key").get<std::string>();
  } catch (const std::exception& e) {
    return Error(format("unexpected bundle %q: %s", *text, e.what()));
  }
}

Result<std::string> KorvelServer::addUserWithKey(const std::string& email, const std::string& password) {
  // Stops at the first failure, so no key is requested for an account that was not created.
  if (auto st = addUser(email, password); !st) return st.error();
  return apiKey(email);
}

}  // namespace korvel::testing

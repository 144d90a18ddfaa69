/*
 * Shared helpers for tests. They create and remove a temp directory, start a private Xvfb and
 * learn its display from its stdout, poll a predicate, swap an environment variable for a scope,
 * and read or write whole files.
 */
#include "support.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace korvel::testing {

TempDir::TempDir(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  // TMPDIR is used only when it is set and non-empty. For example, with TMPDIR unset and prefix
  // "korvel-server" the pattern is "/tmp/korvel-server-XXXXXX", which mkdtemp fills in place.
  std::string pattern = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable before removing.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The add option grants owner read, write and execute on top of the existing bits.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

Result<std::unique_ptr<Xvfb>> Xvfb::start(int width, int height, int depth) {
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
  // -displayfd 1 makes Xvfb write its display number to descriptor 1, which is the pipe read
  // below.
  auto proc = Process::start({.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp",
                                       "-noreset", "+extension", "RANDR"},
                              .stdinMode = ProcessOptions::Stream::Null,
                              .stdoutMode = ProcessOptions::Stream::Pipe,
                              .stderrMode = ProcessOptions::Stream::Null,
                              .extraEnv = {}});
  if (!proc) return proc.error();
  std::unique_ptr<Xvfb> x(new Xvfb());
  x->proc_ = std::move(*proc);
  // Xvfb writes the display number and a line feed once it accepts clients.
  std::string number;
  // Reads byte by byte so nothing past the line feed is consumed. For example, "12\n" gives
  // display ":12".
  for (;;) {
    std::uint8_t c = 0;
    auto n = x->proc_->read(std::span(&c, 1));
    if (!n || *n == 0) return Error("Xvfb exited before reporting its display");
    if (c == '\n') break;
    number += static_cast<char>(c);
  }
  x->display_ = ":" + number;
  return x;
}

Xvfb::~Xvfb() {
  if (proc_) proc_->close();
}

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    // One last check at the deadline catches a condition that came true during the final sleep.
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  // A variable that exists with an empty value counts as present and is restored as it was.
  if (const char* old = std::getenv(name_.c_str())) {
    had_ = true;
    old_ = old;
  }
  if (value != nullptr) ::setenv(name_.c_str(), value, 1);
  else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (had_) ::setenv(name_.c_str(), old_.c_str(), 1);
  else ::unsetenv(name_.c_str());
}

std::string sourceDir() { return KORVEL_SOURCE_DIR; }
std::string buildDir() { return KORVEL_BINARY_DIR; }

// A missing or unreadable file gives an empty string with no error.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& content) {
  // The file is truncated and rewritten; write errors are not reported.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace korvel::testing

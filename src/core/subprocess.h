// Child processes started from an argument vector (never through a shell),
// with optional pipes, a kill and a wait that happens exactly once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace korvel {

// Finds `name` on PATH (or checks it when it contains a slash). The error reads
// `exec: "name": executable file not found in $PATH` and has kind NotFound.
Result<std::string> lookPath(std::string_view name);

struct ProcessOptions {
  enum class Stream { Inherit, Null, Pipe, ToStdout };
  std::vector<std::string> argv;  // argv[0]: a path, or a name looked up on PATH
  Stream stdinMode = Stream::Null;
  Stream stdoutMode = Stream::Inherit;
  Stream stderrMode = Stream::Inherit;  // ToStdout merges it into the stdout pipe
  // Extra NAME=VALUE entries added to (or replacing in) the inherited environment.
  std::vector<std::string> extraEnv;
};

class Process {
 public:
  static Result<std::unique_ptr<Process>> start(const ProcessOptions& options);
  ~Process();  // close(): stdin closed, killed, waited for
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const { return pid_; }
  int stdinFd() const { return stdin_; }
  int stdoutFd() const { return stdout_; }
  int stderrFd() const { return stderr_; }

  // Writes every byte to the child's stdin; fails when the child has gone.
  Status writeAll(std::span<const std::uint8_t> data);
  Status writeAll(std::string_view data);
  // Reads up to data.size() bytes of stdout; 0 means end of stream.
  Result<std::size_t> read(std::span<std::uint8_t> data);
  // Reads exactly data.size() bytes; fails with kind Closed at end of stream.
  Status readFull(std::span<std::uint8_t> data);

  void closeStdin();
  void closeStdout();
  void kill();  // SIGKILL; harmless after exit
  // Waits for the child once; later calls return the first result. The text
  // is empty for exit status 0, else "exit status N" or "signal: killed".
  Status wait();
  // The full close sequence: close stdin, kill, wait. Safe to call repeatedly.
  void close();

 private:
  Process() = default;
  int pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  std::mutex waitMu_;
  std::optional<Status> waited_;
};

// Runs argv to completion, collecting stdout and stderr together. The child is
// killed when `timeout` passes or `stop` fires. Errors: start failure, "exit
// status N", "signal: killed" (the deadline), or a cancellation; the collected
// output is returned through `output` in every case.
Status runCollect(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                  std::stop_token stop, std::string* output);

}  // namespace korvel

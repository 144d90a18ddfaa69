/*
 * Starts child processes with posix_spawn from an argument vector. Each standard stream goes to
 * the parent's stream, to /dev/null, or to a pipe whose parent end the Process object keeps.
 * lookPath resolves argv[0] first; start then builds the file actions, signal attributes and
 * merged environment, and hands the pipe ends and pid to a Process. Reads and writes go straight
 * to those descriptors, while kill and wait share waitMu_ and the cached waited_ result so the
 * child is reaped once. runCollect runs one process under a poll loop that gathers merged output
 * against a deadline and a stop token.
 */
#include "core/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/cancel.h"
#include "core/format.h"

extern char** environ;

namespace korvel {

namespace {

Error sysError(std::string_view what, int err) {
  return Error(std::string(what) + ": " + std::strerror(err));
}

// Requires a regular file the caller may execute: a directory with execute permission fails the
// S_ISREG test, and a missing file fails stat.
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Resetting to -1 makes a second call a no-op, so closeAll and the destructor can run over
// descriptors already closed or handed off.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// SIGPIPE would kill the whole process when a child closes its stdin early;
// writes report EPIPE instead.
void ignoreSigpipeOnce() {
  // The function-local static runs the lambda once, even with concurrent first callers, so the
  // disposition is set a single time per process.
  static const bool done = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

}  // namespace

// A name with a slash is checked as given, without PATH. Otherwise each ':'-separated entry is
// tried in order and the first executable wins: with PATH="/usr/bin::/bin" the candidates are
// /usr/bin/n, ./n, then /bin/n. An unset PATH reads as one empty entry, so only ./n is tried. An
// empty name skips the search and gets the not-found error.
Result<std::string> lookPath(std::string_view name) {
  const std::string n(name);
  if (n.find('/') != std::string::npos) {
    if (isExecutableFile(n)) return n;
    return Error(format("exec: %q: executable file not found", n), ErrorKind::NotFound);
  }
  if (!n.empty()) {
    const char* env = std::getenv("PATH");
    std::string_view path = env != nullptr ? env : "";
    while (true) {
      const size_t colon = path.find(':');
      const std::string_view dir = path.substr(0, colon);
      std::string candidate(dir.empty() ? std::string_view(".") : dir);  // an empty entry means "."
      candidate += '/';
      candidate += n;
      if (isExecutableFile(candidate)) return candidate;
      if (colon == std::string_view::npos) break;
      path.remove_prefix(colon + 1);
    }
  }
  return Error(format("exec: %q: executable file not found in $PATH", n), ErrorKind::NotFound);
}

Result<std::unique_ptr<Process>> Process::start(const ProcessOptions& options) {
  ignoreSigpipeOnce();
  if (options.argv.empty()) return Error("exec: no command");
  // argv[0] stays as written for the child; only the resolved path goes to posix_spawn.
  auto exe = lookPath(options.argv[0]);
  if (!exe) return exe.error();

  using Stream = ProcessOptions::Stream;
  // -1 marks a pipe not created, and closeFd skips those, so closeAll is valid after a partial
  // setup.
  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {inPipe, outPipe, errPipe}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
  };
  // O_CLOEXEC keeps every pipe end out of the child except those dup2'd onto 0, 1 or 2, so the
  // child holds no stray write end that would delay EOF.
  if (options.stdinMode == Stream::Pipe && ::pipe2(inPipe, O_CLOEXEC) != 0) return sysError("pipe", errno);
  // One pipe serves stdout and, with ToStdout, stderr too, so both streams arrive interleaved on
  // the same read end.
  if ((options.stdoutMode == Stream::Pipe || options.stderrMode == Stream::ToStdout) &&
      ::pipe2(outPipe, O_CLOEXEC) != 0) {
    closeAll();
    return sysError("pipe", errno);
  }
  if (options.stderrMode == Stream::Pipe && ::pipe2(errPipe, O_CLOEXEC) != 0) {
    closeAll();
    return sysError("pipe", errno);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Each case only records an action that posix_spawn carries out in the child; Inherit records
  // nothing and leaves the parent's descriptor in place.
  auto setStream = [&](int target, Stream mode, int pipeEnd) {
    switch (mode) {
      case Stream::Inherit: break;
      case Stream::Null:
        posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stream::Pipe: posix_spawn_file_actions_adddup2(&actions, pipeEnd, target); break;
      case Stream::ToStdout: posix_spawn_file_actions_adddup2(&actions, outPipe[1], target); break;
    }
  };
  setStream(0, options.stdinMode, inPipe[0]);
  // With stderr merged into a pipe, stdout must be that pipe too unless asked otherwise.
  setStream(1, options.stdoutMode == Stream::Inherit && options.stderrMode == Stream::ToStdout ? Stream::Pipe
                                                                                                : options.stdoutMode,
            outPipe[1]);
  setStream(2, options.stderrMode, errPipe[1]);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // SIGPIPE goes back to default because the parent ignores it and an ignored disposition would
  // carry across exec; SIGINT and SIGTERM are reset too, and the child starts with an empty signal
  // mask.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  // The const_cast only fits posix_spawn's char* signature; the pointers stay valid because
  // options outlives the call.
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> envStore;
  // An inherited entry is dropped when an extraEnv entry has the same NAME= prefix, then every
  // extraEnv entry is appended: with HOME=/a inherited and extraEnv {"HOME=/b"} the child sees
  // only HOME=/b. The key keeps its '=', so HOME= does not match HOMEDIR=.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto key = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& extra : options.extraEnv) {
      if (extra.compare(0, extra.find('=') + 1, key) == 0) replaced = true;
    }
    if (!replaced) envStore.emplace_back(entry);
  }
  for (const auto& extra : options.extraEnv) envStore.push_back(extra);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn returns the error number rather than setting errno, which is why rc goes to
  // strerror.
  const int rc = posix_spawn(&pid, exe->c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    closeAll();
    return Error(format("fork/exec %s: %s", *exe, std::strerror(rc)));
  }

  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  // The parent drops the child's ends: stdin's read end and the write ends of stdout and stderr. A
  // write end kept open here would stop reads of stdout from ever seeing EOF after the child
  // exits.
  closeFd(inPipe[0]);
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);
  // std::exchange leaves -1 behind in the locals; streams that were not piped stay -1 in the
  // Process.
  p->stdin_ = std::exchange(inPipe[1], -1);
  p->stdout_ = std::exchange(outPipe[0], -1);
  p->stderr_ = std::exchange(errPipe[0], -1);
  return p;
}

Process::~Process() {
  // close() closes stdin, kills and reaps the child; the read ends are closed only afterwards.
  close();
  closeFd(stdout_);
  closeFd(stderr_);
}

Status Process::writeAll(std::string_view data) {
  return writeAll(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

// Loops because write may take fewer bytes than asked, retrying on EINTR. Once the child closes
// its stdin the write fails with EPIPE instead of raising SIGPIPE, since start ignores that
// signal.
Status Process::writeAll(std::span<const std::uint8_t> data) {
  if (stdin_ < 0) return Error("write |1: file already closed", ErrorKind::Closed);
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(stdin_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write |1", errno);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<std::size_t> Process::read(std::span<std::uint8_t> data) {
  if (stdout_ < 0) return Error("read |0: file already closed", ErrorKind::Closed);
  for (;;) {
    // A return of 0 is end of stream and passes through as a count, not an error; EINTR is
    // retried.
    const ssize_t n = ::read(stdout_, data.data(), data.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return sysError("read |0", errno);
  }
}

// Tells an end of stream before any byte ("EOF") from one partway through ("unexpected EOF"); both
// have kind Closed, and bytes already read stay in data.
Status Process::readFull(std::span<std::uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    auto n = read(data.subspan(done));
    if (!n) return n.error();
    if (*n == 0) return Error(done == 0 ? "EOF" : "unexpected EOF", ErrorKind::Closed);
    done += *n;
  }
  return {};
}

void Process::closeStdin() { closeFd(stdin_); }
void Process::closeStdout() { closeFd(stdout_); }

void Process::kill() {
  // Holding waitMu_ and checking waited_ means no signal goes to a pid that wait has already
  // reaped and the system may have reused.
  std::lock_guard lock(waitMu_);
  if (!waited_ && pid_ > 0) ::kill(pid_, SIGKILL);
}

Status Process::wait() {
  std::lock_guard lock(waitMu_);
  // The first outcome is cached, so later calls return it without calling waitpid again.
  if (waited_) return *waited_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    waited_ = sysError("wait", errno);
  } else if (WIFEXITED(status)) {
    // Exit 0 maps to an empty Status; exit 3 gives "exit status 3".
    waited_ = WEXITSTATUS(status) == 0 ? Status{} : Status{Error(format("exit status %d", WEXITSTATUS(status)))};
  } else if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    // SIGKILL gets the fixed text "signal: killed", the same text runCollect uses for its
    // deadline; other signals use strsignal's name.
    waited_ = Status{Error(sig == SIGKILL ? std::string("signal: killed") : format("signal: %s", strsignal(sig)))};
  } else {
    waited_ = Status{Error("wait: unexpected status")};
  }
  return *waited_;
}

// Closing stdin first lets a child that reads to EOF see it; kill then ends a child that has not
// exited, and wait reaps it.
void Process::close() {
  closeStdin();
  kill();
  (void)wait();
}

Status runCollect(const std::vector<std::string>& argv, std::chrono::milliseconds timeout, std::stop_token stop,
                  std::string* output) {
  using Stream = ProcessOptions::Stream;
  // stdin reads /dev/null so the child cannot block on input, and stderr joins the stdout pipe,
  // leaving one stream to drain.
  auto proc = Process::start({.argv = argv, .stdinMode = Stream::Null, .stdoutMode = Stream::Pipe,
                              .stderrMode = Stream::ToStdout, .extraEnv = {}});
  if (!proc) return proc.error();
  Process& p = **proc;
  std::string collected;
  const auto deadline = Clock::now() + timeout;
  bool timedOut = false;
  bool cancelled = false;
  char buf[4096];
  for (;;) {
    // The stop check runs before the deadline check, so a stop request wins when both hold.
    if (stop.stop_requested()) {
      cancelled = true;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd pfd{p.stdoutFd(), POLLIN, 0};
    // Short slices so that a stop request is noticed promptly.
    const int rc = ::poll(&pfd, 1, static_cast<int>(std::min<long>(left.count(), 20)));
    // A poll failure other than EINTR, a read error, or end of stream ends the loop; a slice that
    // times out just loops to recheck stop and deadline.
    if (rc < 0 && errno != EINTR) break;
    if (rc <= 0) continue;
    const ssize_t n = ::read(p.stdoutFd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    collected.append(buf, static_cast<size_t>(n));
  }
  // Only a timed-out or cancelled child is killed; otherwise stdout reached EOF and wait blocks
  // until the child exits.
  if (timedOut || cancelled) p.kill();
  Status st = p.wait();
  // Output is handed back before the result is chosen, so partial output survives timeouts and
  // cancellation.
  if (output != nullptr) *output = std::move(collected);
  // Cancellation outranks the deadline, and both outrank the child's own exit status.
  if (cancelled) return Error::cancelled();
  if (timedOut) return Error("signal: killed", ErrorKind::DeadlineExceeded);
  return st;
}

}  // namespace korvel

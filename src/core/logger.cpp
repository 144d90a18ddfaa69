/*
 * Turns a message and its attributes into one key=value line and hands it to every sink of a
 * Logger, quoting values only when needed. Formatting runs outside the logger's mutex and only the
 * sink loop is locked, so each record reaches every sink whole and in the same order. The
 * remaining code finds or creates the log directory, opens an append-only log file, builds file
 * descriptor sinks and keeps the replaceable process logger behind its own mutex.
 */
#include "core/logger.h"

#include <fcntl.h>
#include <sys/types.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "core/format.h"
#include "core/strings.h"

namespace korvel {

namespace {

std::string trimCopy(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string_view levelName(LogLevel l) {
  switch (l) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
  }
  return "INFO";
}

// RFC 3339 local time with milliseconds: 2026-12-15T08:18:37.123+01:00 (Z for UTC).
std::string nowRFC3339Millis() {
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  char zone[48];
  // tm_gmtoff is the offset in seconds east of UTC; -16200 gives a=16200, 4 hours and 30 minutes,
  // so "-04:30".
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    std::snprintf(zone, sizeof zone, "Z");
  } else {
    const long a = off < 0 ? -off : off;
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  }
  char out[128];
  std::snprintf(out, sizeof out, "%s.%03d%s", date, static_cast<int>(ms), zone);
  return out;
}

// Bare values may hold any printable text except white space, '=' and '"';
// a backslash stays bare.
bool needsQuoting(std::string_view v) {
  // An empty value is quoted so that it still shows up as "" in the record.
  if (v.empty()) return true;
  for (size_t i = 0; i < v.size();) {
    char32_t r = 0;
    const size_t n = decodeUTF8(v, i, r);
    if (n == 0) return true;
    if (r == ' ' || r == '=' || r == '"' || !isPrintableRune(r)) return true;
    i += n;
  }
  return false;
}

// Creates `dir` and its missing parents with `mode`; directories that already
// exist keep their permissions.
std::error_code mkdirAll(const std::filesystem::path& dir, mode_t mode) {
  std::error_code ec;
  // Errors from is_directory are ignored, so a path that cannot be checked is treated as missing
  // and mkdir decides the outcome.
  if (dir.empty() || std::filesystem::is_directory(dir, ec)) return {};
  const auto parent = dir.parent_path();
  // Parents are created first. The parent != dir test ends the recursion at the root, whose parent
  // is itself.
  if (!parent.empty() && parent != dir) {
    if (auto perr = mkdirAll(parent, mode)) return perr;
  }
  if (::mkdir(dir.c_str(), mode) == 0) return {};
  const int err = errno;
  // EEXIST is accepted only when the path is now a directory, which covers another process
  // creating it first; an existing regular file is still reported as an error.
  if (err == EEXIST && std::filesystem::is_directory(dir, ec)) return {};
  return std::error_code(err, std::generic_category());
}

}  // namespace

LogLevel parseLogLevel(std::string_view name) {
  std::string lower(name);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "debug") return LogLevel::Debug;
  if (lower == "warn") return LogLevel::Warn;
  if (lower == "error") return LogLevel::Error;
  return LogLevel::Info;
}

// The shortest text that reads back as the same number ("%g" would drop digits).
LogAttr::LogAttr(std::string_view k, double v) : key(k) {
  char buf[64];
  // to_chars without a precision gives the shortest text that reads back as the same double, such
  // as "0.1" for 0.1 and "1e+21" for 1e21.
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  value.assign(buf, res.ptr);
}

LogAttr::LogAttr(std::string_view k, const std::vector<std::string>& list) : key(k), value(formatList(list)) {}

std::string logValue(std::string_view v) { return needsQuoting(v) ? quote(v) : std::string(v); }

std::string Logger::formatRecord(std::string_view time, LogLevel l, std::string_view msg,
                                 std::span<const LogAttr> attrs) {
  std::string line;
  line.reserve(64 + msg.size());
  line += "time=";
  line += time;
  line += " level=";
  line += levelName(l);
  line += " msg=";
  line += logValue(msg);
  for (const auto& a : attrs) {
    line += ' ';
    line += a.key;
    line += '=';
    line += logValue(a.value);
  }
  return line;
}

void Logger::log(LogLevel l, std::string_view msg, std::initializer_list<LogAttr> attrs) {
  if (!enabled(l)) return;
  // The line is built before the lock is taken, so formatting never holds up writes from other
  // threads.
  std::string line = formatRecord(nowRFC3339Millis(), l, msg, std::span(attrs.begin(), attrs.size()));
  line += '\n';
  std::lock_guard lock(mu_);
  for (auto& sink : sinks_) sink(line);
}

void Logger::log(LogLevel l, std::string_view msg, const std::vector<LogAttr>& attrs) {
  if (!enabled(l)) return;
  std::string line = formatRecord(nowRFC3339Millis(), l, msg, attrs);
  line += '\n';
  std::lock_guard lock(mu_);
  for (auto& sink : sinks_) sink(line);
}

std::string LogDir() {
  const char* pd = std::getenv("PROGRAMDATA");
  const std::string base = trimCopy(pd != nullptr ? pd : "");
  // lexically_normal only tidies the text by collapsing "." and ".." parts; it does not touch the
  // file system.
  if (!base.empty()) return (std::filesystem::path(base) / "KORVEL" / "logs").lexically_normal().string();
  return "logs";
}

Result<int> openLogFile(std::string_view name) {
  const std::string dir = LogDir();
  if (const auto ec = mkdirAll(dir, 0755)) return Error(format("mkdir %s: %s", dir, ec.message()));
  const std::string path = (std::filesystem::path(dir) / (std::string(name) + ".log")).string();
  // O_APPEND puts every write at the current end of the file, and O_CLOEXEC keeps the descriptor
  // out of child processes.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Error(format("open %s: %s", path, std::strerror(errno)));
  return fd;
}

namespace {

Logger::Sink fdSink(int fd) {
  return [fd](std::string_view line) {
    size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
      // An interrupted write is retried and a partial write continues from where it stopped. Any
      // other failure, or a zero-byte write, drops the rest of the line silently.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  };
}

std::shared_ptr<Logger>& processLoggerSlot() {
  // Built once, on first use; descriptor 1 is standard output.
  static std::shared_ptr<Logger> slot = std::make_shared<Logger>(LogLevel::Info, std::vector{fdSink(1)});
  return slot;
}

std::mutex processLoggerMu;

}  // namespace

std::shared_ptr<Logger> NewLoggerNamed(std::string_view level, std::string_view name) {
  std::vector<Logger::Sink> sinks{fdSink(STDOUT_FILENO)};
  // When the file cannot be opened, the logger writes to standard output alone and does not report
  // why.
  if (auto fd = openLogFile(name)) {
    const int file = *fd;  // kept open for the life of the process
    sinks.push_back(fdSink(file));
  }
  return std::make_shared<Logger>(parseLogLevel(level), std::move(sinks));
}

std::shared_ptr<Logger> processLogger() {
  std::lock_guard lock(processLoggerMu);
  // Returns a copy of the pointer, so a logger replaced by setProcessLogger stays alive for
  // callers that still hold it.
  return processLoggerSlot();
}

void setProcessLogger(std::shared_ptr<Logger> logger) {
  std::lock_guard lock(processLoggerMu);
  processLoggerSlot() = std::move(logger);
}

std::shared_ptr<Logger> discardLogger() {
  // One shared instance. With no sinks, records at error level are still formatted and then go
  // nowhere.
  static auto l = std::make_shared<Logger>(LogLevel::Error, std::vector<Logger::Sink>{});
  return l;
}

}  // namespace korvel

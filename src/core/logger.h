// Structured key=value logging: "time", "level" and "msg" first, then the
// record's attributes in order. One line per record, never interleaved.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace korvel {

enum class LogLevel : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// Lower-cased "debug", "warn" and "error" select those levels; anything else
// (empty, "info", "warning", " debug") selects info.
LogLevel parseLogLevel(std::string_view name);

struct LogAttr {
  LogAttr(std::string_view k, std::string_view v) : key(k), value(v) {}
  LogAttr(std::string_view k, const std::string& v) : key(k), value(v) {}
  LogAttr(std::string_view k, const char* v) : key(k), value(v) {}
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  LogAttr(std::string_view k, I v) : key(k), value(std::to_string(v)) {}
  LogAttr(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  LogAttr(std::string_view k, double v);
  LogAttr(std::string_view k, const Error& e) : key(k), value(e.text()) {}
  LogAttr(std::string_view k, const std::vector<std::string>& list);

  std::string key;
  std::string value;
};

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  Logger(LogLevel level, std::vector<Sink> sinks) : level_(level), sinks_(std::move(sinks)) {}

  LogLevel level() const { return level_; }
  bool enabled(LogLevel l) const { return static_cast<int>(l) >= static_cast<int>(level_); }

  void log(LogLevel l, std::string_view msg, std::initializer_list<LogAttr> attrs = {});
  void log(LogLevel l, std::string_view msg, const std::vector<LogAttr>& attrs);
  void debug(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) { log(LogLevel::Debug, msg, attrs); }
  void info(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) { log(LogLevel::Info, msg, attrs); }
  void warn(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) { log(LogLevel::Warn, msg, attrs); }
  void error(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) { log(LogLevel::Error, msg, attrs); }

  // The record line without its line feed; exposed for tests of the format.
  static std::string formatRecord(std::string_view time, LogLevel l, std::string_view msg,
                                  std::span<const LogAttr> attrs);

 private:
  const LogLevel level_;
  std::mutex mu_;  // one record at a time, written whole to every sink in order
  std::vector<Sink> sinks_;
};

// Writes one attribute value as the record format does: bare, or quoted when
// empty or holding white space, '=', '"', control bytes or invalid UTF-8.
std::string logValue(std::string_view v);

// "<PROGRAMDATA>/KORVEL/logs" when PROGRAMDATA is set and not blank, else "logs".
std::string LogDir();

// Opens LogDir()/"<name>.log" for appending (0644), creating LogDir (0755).
// Returns the file descriptor.
Result<int> openLogFile(std::string_view name);

// Standard output, then LogDir()/"<name>.log" when it can be opened.
std::shared_ptr<Logger> NewLoggerNamed(std::string_view level, std::string_view name);

// The process logger reference. Before anything sets it, a logger writing
// info and above to standard output.
std::shared_ptr<Logger> processLogger();
void setProcessLogger(std::shared_ptr<Logger> logger);

// A logger that discards everything (tests, optional loggers).
std::shared_ptr<Logger> discardLogger();

}  // namespace korvel

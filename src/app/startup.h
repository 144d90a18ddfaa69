// Start-up and shutdown: the command line, the configuration, the logger, the
// local identifiers and the process-wide cancellation context.
#pragma once

#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/config.h"
#include "core/common_config.h"
#include "core/logger.h"

namespace korvel {

// The values start-up creates once; they live until the process ends.
struct StartupValues {
  // Path of the configuration file in use; empty on built-in defaults.
  std::string configPath;

  std::mutex configMu;  // guards config and common; every later save holds it
  AppConfig config;     // as last loaded or saved
  CommonConfig common;  // effective connection settings that sessions copy

  std::shared_ptr<Logger> logger;  // the final process logger

  // Ends the process: SIGINT, SIGTERM, the stop action or a failed UI server.
  std::stop_source mainContext;

  std::string deviceCode;     // digits, the code hosted under first
  std::string deviceID;       // UUID text
  std::string tempPassword;   // 6 digits; handed to the password holder

  // Trimmed "api_url", "api_key" and "user_email" at start-up.
  std::string apiURL;
  std::string apiKey;
  std::string userEmail;

  std::string uiBind;
  bool openBrowser = true;
  int streamDisplay = 0;
  int streamFPS = 0;
  int streamQuality = 0;
  int streamMaxWidth = 0;
};

// The device code in use for a stored "device_code": trimmed, with every
// white-space character removed ("  123 456 789 " gives "123456789").
std::string CleanDeviceCode(std::string_view stored);

// Blocks SIGINT and SIGTERM in the calling thread and every thread created
// after it, so that only the signal thread of RunKorvel receives them. Call
// first thing in main.
void BlockStopSignals();

// Logs an exception that escapes to the top of any thread as "panic" with its
// text and the stack where it was thrown, then ends the process with status 1.
void InstallFaultHandler();

// The entry routine after main: start-up, then serving until mainContext
// ends. Returns the exit status of an early end (1 for a configuration that
// can be neither loaded nor restored, 0 after help, 2 for an option error);
// after serving it ends the process itself with status 0.
int RunKorvel(const std::vector<std::string>& args);

}  // namespace korvel

// The command line: fifteen options in the style of Go's flag package, and
// the effective settings they resolve with the configuration file.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "app/config.h"
#include "core/common_config.h"

namespace korvel {

struct Options {
  std::string config;
  std::string uiBind;
  bool openBrowser = false;
  std::string signallingURL;
  std::string stunURL;
  std::string turnURL;
  std::string turnUser;
  std::string turnPass;
  std::string jwt;
  bool insecureTLS = false;
  std::string logLevel;
  int streamDisplay = 0;
  int streamFPS = 0;
  int streamQuality = 0;
  int streamMaxWidth = 0;

  // Names of the options that appeared on the command line, whatever their value.
  std::set<std::string> given;
  bool wasGiven(const std::string& name) const { return given.count(name) != 0; }
};

struct ParsedOptions {
  enum class Outcome { Run, Help, Invalid };
  Outcome outcome = Outcome::Run;
  Options options;
  std::string error;  // for Invalid: the message printed before the usage text

  // 0 to run or after help, 2 after an option error.
  int exitStatus() const { return outcome == Outcome::Invalid ? 2 : 0; }
};

// Parses the arguments after the program name. An option is "-name" or
// "--name", its value follows after "=" or as the next argument; a switch
// stands alone for true or takes "=true"/"=false". Parsing stops at the
// first argument that is not an option ("--" is consumed).
ParsedOptions ParseOptions(const std::vector<std::string>& args);

// Every option with its kind, help text and default, in definition order.
std::string OptionsUsage(const std::string& program);

// The settings start-up resolves from the command line and the configuration.
struct EffectiveSettings {
  CommonConfig common;
  std::string uiBind;
  bool openBrowser = true;
  int streamDisplay = 0;
  int streamFPS = 0;
  int streamQuality = 0;
  int streamMaxWidth = 0;
};

// A given option always wins, even when empty, false or 0; an option that was
// not given never overrides the configuration. APIKey, SessionID and DeviceID
// are left empty.
EffectiveSettings ResolveSettings(const Options& opts, const AppConfig& cfg);

}  // namespace korvel

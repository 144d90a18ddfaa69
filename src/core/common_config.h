// The effective connection settings, held in memory only. Start-up fills it
// from the command line and the configuration file; sessions copy it when
// they start; the WebRTC configuration is built from it.
#pragma once

#include <string>

namespace korvel {

struct CommonConfig {
  std::string SignallingURL;
  std::string SessionID;
  std::string STUNURL;
  std::string TURNURL;
  std::string TURNUser;
  std::string TURNPass;
  std::string APIKey;
  std::string JWT;  // token the sessions put into the signalling hello
  std::string DeviceID;
  bool InsecureTLS = false;
  std::string LogLevel;
};

}  // namespace korvel

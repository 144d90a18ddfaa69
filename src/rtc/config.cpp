#include "rtc/config.h"

#include "core/strings.h"

namespace korvel {

WebRTCConfig BuildWebRTCConfig(const CommonConfig& settings) {
  WebRTCConfig config;
  if (!trim(settings.STUNURL).empty()) {
    config.ICEServers.push_back(ICEServer{{settings.STUNURL}, "", ""});
  }
  if (!trim(settings.TURNURL).empty()) {
    config.ICEServers.push_back(ICEServer{{settings.TURNURL}, settings.TURNUser, settings.TURNPass});
  }
  return config;
}

}  // namespace korvel

// The ICE server list of a peer connection, built from the effective
// connection settings.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/common_config.h"

namespace korvel {

struct ICEServer {
  std::vector<std::string> URLs;  // "stun:host:port", "turn:host:port[?transport=udp|tcp]", "turns:..."
  std::string Username;
  std::string Credential;  // a password credential
};

enum class ICETransportPolicy {
  All,    // every candidate type (the default)
  Relay,  // only relayed candidates; used by tests to force traffic through TURN
};

struct WebRTCConfig {
  std::vector<ICEServer> ICEServers;
  ICETransportPolicy TransportPolicy = ICETransportPolicy::All;
  // Received-message queue size; 0 means kPeerMessageQueueCapacity. Tests
  // shrink it to show the overflow.
  std::size_t MessageQueueCapacity = 0;
};

// STUN entry first (when the trimmed STUNURL is non-empty, URL as stored),
// then the TURN entry with user name and password (when the trimmed TURNURL is
// non-empty). Everything else keeps the stack's defaults.
WebRTCConfig BuildWebRTCConfig(const CommonConfig& settings);

}  // namespace korvel

// ICE details webrtcbin wants in its own form.
#pragma once

#include <string>

#include "core/error.h"

namespace korvel::rtcimpl {

// Converts an ICE server URL of the configuration ("stun:host:port",
// "turn:host:port?transport=tcp", "turns:...") to webrtcbin's form:
// "stun://host:port" for the stun-server property and
// "turn://user:password@host:port" (user and password escaped) for the
// add-turn-server action. Fails on another scheme or a missing host.
Result<std::string> webrtcbinICEURL(const std::string& url, const std::string& username,
                                    const std::string& credential);

// Checks a remote candidate line ("candidate:..." or without the prefix):
// foundation, component, transport, priority, address, port, "typ", type.
Status validateCandidate(const std::string& candidate);

}  // namespace korvel::rtcimpl

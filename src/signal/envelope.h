// The signalling envelope and its payload records. Every WebSocket message in
// either direction is one Envelope: a type, the session code and a payload
// held as the raw JSON bytes it arrived as (or was built from).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace korvel::signalling {

struct Envelope {
  std::string Type;       // "type", always written
  std::string SessionID;  // "session_id", left out when empty
  std::string Payload;    // "payload": raw JSON, left out when empty
};

struct HelloPayload {
  std::string Role;                          // "host" or "viewer"
  std::map<std::string, std::string> Auth;   // "jwt", "api_key"; left out when empty
  std::string DeviceID;                      // left out when empty
  std::string SessionID;                     // the session code; left out when empty
};

struct SDPPayload {
  std::string SDP;
};

struct ICEPayload {
  std::string Candidate;
  std::optional<std::string> SDPMid;
  std::optional<std::uint16_t> SDPMLineIndex;
};

struct HostPromptPayload {  // every field left out when empty
  std::string ViewerName;
  std::string ViewerEmail;
  std::string ViewerOS;
  std::string AccessPassword;
  std::string Message;
};

struct HostAllowPayload {
  std::string Message;
};

struct HostDenyPayload {
  std::string Reason;
};

struct ErrorPayload {  // both always written
  std::string Code;
  std::string Message;
};

// The "bye" payload is a plain map: {"reason": "host_exit"}.
using ByePayload = std::map<std::string, std::string>;

// Envelope <-> JSON text. Decoding follows the usual lenient rules: unknown
// keys are ignored, key names match without regard to ASCII case, a missing
// key leaves its field empty, a JSON null decodes to an empty envelope; a
// non-object, a non-text "type"/"session_id" or invalid JSON is an error. The
// payload keeps the exact bytes of its value. Encoding writes the payload's
// bytes unchanged and fails when they are not one valid JSON value.
Result<std::string> EncodeEnvelope(const Envelope& e);
Result<Envelope> DecodeEnvelope(std::string_view text);

// Payload records as JSON, keys in field order, empty fields left out as
// each record's rules say.
void to_json(nlohmann::ordered_json& j, const HelloPayload& p);
void to_json(nlohmann::ordered_json& j, const SDPPayload& p);
void to_json(nlohmann::ordered_json& j, const ICEPayload& p);
void to_json(nlohmann::ordered_json& j, const HostPromptPayload& p);
void to_json(nlohmann::ordered_json& j, const HostAllowPayload& p);
void to_json(nlohmann::ordered_json& j, const HostDenyPayload& p);
void to_json(nlohmann::ordered_json& j, const ErrorPayload& p);

// Encodes a value as payload bytes; a value that cannot be encoded gives an
// empty payload (the envelope then has no "payload" key).
template <typename T>
std::string MustRaw(const T& value) {
  try {
    nlohmann::ordered_json j = value;
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception&) {
    return {};
  }
}

// Decodes the envelope's payload into a record. Unknown keys are ignored; a
// field of the wrong JSON type, invalid JSON or an empty payload is an error.
Status DecodePayload(const Envelope& e, HelloPayload& out);
Status DecodePayload(const Envelope& e, SDPPayload& out);
Status DecodePayload(const Envelope& e, ICEPayload& out);
Status DecodePayload(const Envelope& e, HostPromptPayload& out);
Status DecodePayload(const Envelope& e, HostAllowPayload& out);
Status DecodePayload(const Envelope& e, HostDenyPayload& out);
Status DecodePayload(const Envelope& e, ErrorPayload& out);
Status DecodePayload(const Envelope& e, ByePayload& out);

}  // namespace korvel::signalling

/*
 * Turns signalling envelopes and their payload records into JSON text and back. Every decode runs
 * through decodeObject, which parses with nlohmann's ordered_json and hands each top-level member
 * to the first Field whose key matches without regard to ASCII case. Each Field's take callback
 * checks the JSON kind and writes into a reference captured from the caller's record, so that
 * record must outlive the call. DecodeEnvelope uses decodeObject only to check the outer object
 * and its text fields; rawMember then rescans the text to copy the payload value's exact bytes. A
 * DecodePayload overload later decodes those bytes into one chosen record, while EncodeEnvelope
 * splices them back into its output unchanged.
 */
#include "signal/envelope.h"

#include <functional>
#include <vector>

#include "core/format.h"
#include "core/strings.h"

namespace korvel::signalling {

using nlohmann::ordered_json;

namespace {

// Compact output (indent -1, no ASCII escaping); invalid UTF-8 inside a string is replaced rather
// than making dump throw.
std::string dumpJSON(const ordered_json& j) {
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// The default branch covers every numeric kind (integer, unsigned, float) and any kind not listed,
// so all of them read as number in messages.
const char* jsonKind(const ordered_json& v) {
  switch (v.type()) {
    case ordered_json::value_t::object: return "object";
    case ordered_json::value_t::array: return "array";
    case ordered_json::value_t::string: return "string";
    case ordered_json::value_t::boolean: return "bool";
    case ordered_json::value_t::null: return "null";
    default: return "number";
  }
}

// Error text names the kind found, the member's key and the wanted type; every field check in this
// file reports through it.
Error typeError(const ordered_json& v, std::string_view key, std::string_view want) {
  return Error(format("json: cannot unmarshal %s into field %q of type %s", jsonKind(v), key, want));
}

// One field of a record: its JSON key and how to take a value into it.
struct Field {
  // A view, not a copy; every caller in this file passes a string literal, which lives for the
  // whole program.
  std::string_view key;
  // Returns a failing Status to stop the whole decode.
  std::function<Status(const ordered_json&)> take;
};

// Null leaves out untouched, so a null member keeps whatever the field held before; a number or
// bool is a type error, never converted to text.
Status takeText(const ordered_json& v, std::string_view key, std::string& out) {
  if (v.is_null()) return okStatus();
  if (!v.is_string()) return typeError(v, key, "string");
  out = v.get<std::string>();
  return okStatus();
}

// Decodes a JSON object into fields. Keys match without regard to ASCII case;
// when several keys match one field, the last one wins, as it would when the
// object is read in order.
Status decodeObject(std::string_view text, const std::vector<Field>& fields) {
  // Blank or whitespace-only input is refused before the parser sees it, so it gets this message
  // instead of the parser's own.
  if (trimView(text).empty()) return Error("unexpected end of JSON input");
  ordered_json doc;
  try {
    doc = ordered_json::parse(text);
  } catch (const ordered_json::parse_error& e) {
    return Error(format("invalid JSON: %s", e.what()));
  }
  // A top-level null is accepted and sets no field, so every field keeps its prior value.
  if (doc.is_null()) return okStatus();
  if (!doc.is_object()) return Error(format("json: cannot unmarshal %s into an object", jsonKind(doc)));
  // Keys that differ only in case are separate members, visited in document order: for
  // {"Type":"a","type":"b"} both reach the type field and b, coming later, is kept.
  for (const auto& [key, value] : doc.items()) {
    for (const auto& f : fields) {
      if (!equalFold(key, f.key)) continue;
      // The first failing take ends the decode, but fields set by earlier members stay set in the
      // caller's record.
      if (auto st = f.take(value); !st) return st;
      break;
    }
  }
  return okStatus();
}

// The lambda holds out by reference, so the string must live until decodeObject returns; every
// caller here passes a member of its own out record.
Field textField(std::string_view key, std::string& out) {
  return {key, [key, &out](const ordered_json& v) { return takeText(v, key, out); }};
}

// Index just past the JSON string starting at text[i] (a '"').
size_t skipString(std::string_view text, size_t i) {
  // Starts one past the opening quote; a backslash skips the character after it, so an escaped
  // quote does not end the string.
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\') ++i;
    else if (text[i] == '"') return i + 1;
  }
  // An unterminated string runs to the end of the text.
  return text.size();
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipSpace(std::string_view text, size_t i) {
  while (i < text.size() && isSpace(text[i])) ++i;
  return i;
}

// Index just past the JSON value starting at text[i]; the text is known valid.
size_t skipValue(std::string_view text, size_t i) {
  if (i >= text.size()) return i;
  if (text[i] == '"') return skipString(text, i);
  if (text[i] == '{' || text[i] == '[') {
    // Depth counts brackets of both kinds without pairing them, and strings are skipped whole so
    // brackets inside them do not count: for {"a":[1,"]"]} depth goes 1, 2, back to 1 and 0 at the
    // last brace.
    int depth = 0;
    while (i < text.size()) {
      const char c = text[i];
      if (c == '"') {
        i = skipString(text, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < text.size() && !isSpace(text[i]) && text[i] != ',' && text[i] != '}' && text[i] != ']') ++i;
  return i;
}

// The exact bytes of the last top-level member of a valid JSON object whose
// key matches `name` without regard to case; empty when there is none.
std::string rawMember(std::string_view text, std::string_view name) {
  std::string found;
  size_t i = skipSpace(text, 0);
  // Anything but an object at the top, including a JSON null, gives an empty result.
  if (i >= text.size() || text[i] != '{') return found;
  ++i;
  for (;;) {
    i = skipSpace(text, i);
    if (i >= text.size() || text[i] != '"') return found;
    const size_t keyEnd = skipString(text, i);
    std::string key;
    try {
      // The key is run through the JSON parser so escapes in it are resolved before the
      // case-insensitive compare; a key that fails to parse stops the scan with what was found so
      // far.
      key = nlohmann::json::parse(text.substr(i, keyEnd - i)).get<std::string>();
    } catch (const std::exception&) {
      return found;
    }
    i = skipSpace(text, keyEnd);
    if (i >= text.size() || text[i] != ':') return found;
    i = skipSpace(text, i + 1);
    const size_t valueEnd = skipValue(text, i);
    // Every value is skipped, but only a matching one is copied: {"payload":1,"PAYLOAD":{"x":2}}
    // gives {"x":2}.
    if (equalFold(key, name)) found = std::string(text.substr(i, valueEnd - i));
    i = skipSpace(text, valueEnd);
    // Any byte other than a comma after a value, including the closing brace, ends the scan.
    if (i >= text.size() || text[i] != ',') return found;
    ++i;
  }
}

}  // namespace

Result<std::string> EncodeEnvelope(const Envelope& e) {
  // accept parses without building a value; whitespace around one value passes, while two values
  // such as 1 2 fail.
  if (!e.Payload.empty() && !ordered_json::accept(e.Payload)) {
    return Error("json: invalid payload: not a single JSON value");
  }
  // Keys come out in the fixed order type, session_id, payload; type appears even when empty, as
  // "type":"".
  std::string out = "{\"type\":" + dumpJSON(ordered_json(e.Type));
  if (!e.SessionID.empty()) out += ",\"session_id\":" + dumpJSON(ordered_json(e.SessionID));
  // The bytes go in verbatim, keeping whatever spacing and key order they had.
  if (!e.Payload.empty()) out += ",\"payload\":" + e.Payload;
  out += "}";
  return out;
}

Result<Envelope> DecodeEnvelope(std::string_view text) {
  Envelope env;
  const std::vector<Field> fields = {
      textField("type", env.Type),
      textField("session_id", env.SessionID),
      // Validity and type of the payload are left to DecodePayload.
      {"payload", [](const ordered_json&) { return okStatus(); }},
  };
  // decodeObject has already refused invalid JSON and non-objects, so rawMember only scans valid
  // text; for a JSON null input it finds no object and Payload stays empty.
  if (auto st = decodeObject(text, fields); !st) return st.error();
  env.Payload = rawMember(text, "payload");
  return env;
}

void to_json(ordered_json& j, const HelloPayload& p) {
  j = ordered_json::object();
  // role is always written, even when empty; auth keys come out in std::map order, sorted,
  // whatever order they were added in.
  j["role"] = p.Role;
  if (!p.Auth.empty()) {
    ordered_json auth = ordered_json::object();
    for (const auto& [k, v] : p.Auth) auth[k] = v;
    j["auth"] = std::move(auth);
  }
  if (!p.DeviceID.empty()) j["device_id"] = p.DeviceID;
  if (!p.SessionID.empty()) j["session_id"] = p.SessionID;
}

void to_json(ordered_json& j, const SDPPayload& p) { j = ordered_json{{"sdp", p.SDP}}; }

void to_json(ordered_json& j, const ICEPayload& p) {
  j = ordered_json::object();
  j["candidate"] = p.Candidate;
  // An absent optional leaves its key out, while an engaged empty string still writes "sdpMid":"".
  if (p.SDPMid) j["sdpMid"] = *p.SDPMid;
  if (p.SDPMLineIndex) j["sdpMLineIndex"] = *p.SDPMLineIndex;
}

void to_json(ordered_json& j, const HostPromptPayload& p) {
  j = ordered_json::object();
  if (!p.ViewerName.empty()) j["viewer_name"] = p.ViewerName;
  if (!p.ViewerEmail.empty()) j["viewer_email"] = p.ViewerEmail;
  if (!p.ViewerOS.empty()) j["viewer_os"] = p.ViewerOS;
  if (!p.AccessPassword.empty()) j["access_password"] = p.AccessPassword;
  if (!p.Message.empty()) j["message"] = p.Message;
}

void to_json(ordered_json& j, const HostAllowPayload& p) {
  j = ordered_json::object();
  if (!p.Message.empty()) j["message"] = p.Message;
}

void to_json(ordered_json& j, const HostDenyPayload& p) {
  j = ordered_json::object();
  if (!p.Reason.empty()) j["reason"] = p.Reason;
}

void to_json(ordered_json& j, const ErrorPayload& p) {
  j = ordered_json::object();
  j["code"] = p.Code;
  j["message"] = p.Message;
}

Status DecodePayload(const Envelope& e, HelloPayload& out) {
  return decodeObject(e.Payload, {
      textField("role", out.Role),
      {"auth",
       [&out](const ordered_json& v) -> Status {
         if (v.is_null()) return okStatus();
         if (!v.is_object()) return typeError(v, "auth", "map[string]string");
         // Entries merge into any already in out.Auth; a null value stores an empty string, since
         // text starts empty and takeText leaves it so.
         for (const auto& [k, item] : v.items()) {
           std::string text;
           if (auto st = takeText(item, "auth", text); !st) return st;
           out.Auth[k] = text;
         }
         return okStatus();
       }},
      textField("device_id", out.DeviceID),
      textField("session_id", out.SessionID),
  });
}

Status DecodePayload(const Envelope& e, SDPPayload& out) {
  return decodeObject(e.Payload, {textField("sdp", out.SDP)});
}

Status DecodePayload(const Envelope& e, ICEPayload& out) {
  return decodeObject(e.Payload, {
      textField("candidate", out.Candidate),
      {"sdpMid",
       [&out](const ordered_json& v) -> Status {
         if (v.is_null()) {
           out.SDPMid.reset();
           return okStatus();
         }
         if (!v.is_string()) return typeError(v, "sdpMid", "string");
         out.SDPMid = v.get<std::string>();
         return okStatus();
       }},
      {"sdpMLineIndex",
       [&out](const ordered_json& v) -> Status {
         if (v.is_null()) {
           out.SDPMLineIndex.reset();
           return okStatus();
         }
         // Only integers from 0 to 65535 pass: 7 is taken, while -1, 1.0 or 70000 is a type error.
         if (!v.is_number_integer() || (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0) ||
             v.get<std::uint64_t>() > 0xFFFF) {
           return typeError(v, "sdpMLineIndex", "uint16");
         }
         out.SDPMLineIndex = static_cast<std::uint16_t>(v.get<std::uint64_t>());
         return okStatus();
       }},
  });
}

Status DecodePayload(const Envelope& e, HostPromptPayload& out) {
  return decodeObject(e.Payload, {
      textField("viewer_name", out.ViewerName),
      textField("viewer_email", out.ViewerEmail),
      textField("viewer_os", out.ViewerOS),
      textField("access_password", out.AccessPassword),
      textField("message", out.Message),
  });
}

Status DecodePayload(const Envelope& e, HostAllowPayload& out) {
  return decodeObject(e.Payload, {textField("message", out.Message)});
}

Status DecodePayload(const Envelope& e, HostDenyPayload& out) {
  return decodeObject(e.Payload, {textField("reason", out.Reason)});
}

Status DecodePayload(const Envelope& e, ErrorPayload& out) {
  // code is read as text, so a numeric code such as 404 is a type error.
  return decodeObject(e.Payload, {textField("code", out.Code), textField("message", out.Message)});
}

// Unlike the record overloads, every key is kept, spelled exactly as sent with no case folding,
// and a null value stores an empty string.
Status DecodePayload(const Envelope& e, ByePayload& out) {
  if (trimView(e.Payload).empty()) return Error("unexpected end of JSON input");
  ordered_json doc;
  try {
    doc = ordered_json::parse(e.Payload);
  } catch (const ordered_json::parse_error& err) {
    return Error(format("invalid JSON: %s", err.what()));
  }
  if (doc.is_null()) return okStatus();
  if (!doc.is_object()) return Error(format("json: cannot unmarshal %s into a map", jsonKind(doc)));
  for (const auto& [k, v] : doc.items()) {
    std::string text;
    if (auto st = takeText(v, k, text); !st) return st;
    out[k] = text;
  }
  return okStatus();
}

}  // namespace korvel::signalling

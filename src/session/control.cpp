/*
 * Converts a ControlMessage to and from one JSON object by walking a single table of field
 * descriptors in order. Each descriptor pairs a key with one member pointer, and the pointer that
 * is set picks string, integer or real handling. Encoding leaves out zero values except the type
 * and fails only on a non-finite real. Decoding reads only the table's keys, skips missing or null
 * ones, and stops at the first value of the wrong JSON type.
 */
#include "session/control.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/format.h"

namespace korvel {
namespace {

using ordered_json = nlohmann::ordered_json;

// One table of the record's fields drives both directions, so the key order
// of the encoding and the set of keys the decoder knows cannot drift apart.
struct Field {
  const char* key;
  // One of the three pointers is set per entry; both loops test text first, then integer, and
  // treat an entry with neither as a real field.
  std::string ControlMessage::*text = nullptr;
  std::int64_t ControlMessage::*integer = nullptr;
  double ControlMessage::*real = nullptr;
};

// The array order is the key order of the encoded object, since ordered_json keeps insertion
// order; a member with no entry here is neither written nor read.
constexpr Field kFields[] = {
    {"type", &ControlMessage::Type},
    {"text", &ControlMessage::Text},
    {"frame_id", &ControlMessage::FrameID},
    {"width", nullptr, &ControlMessage::Width},
    {"height", nullptr, &ControlMessage::Height},
    {"total_size", nullptr, &ControlMessage::TotalSize},
    {"total_chunks", nullptr, &ControlMessage::TotalChunks},
    {"timestamp_ms", nullptr, &ControlMessage::TimestampMS},
    {"mouse_action", &ControlMessage::MouseAction},
    {"button", &ControlMessage::Button},
    {"x_norm", nullptr, nullptr, &ControlMessage::XNorm},
    {"y_norm", nullptr, nullptr, &ControlMessage::YNorm},
    {"wheel_delta", nullptr, &ControlMessage::WheelDelta},
    {"key_action", &ControlMessage::KeyAction},
    {"key", &ControlMessage::Key},
    {"stream_fps", nullptr, &ControlMessage::StreamFPS},
    {"stream_quality", nullptr, &ControlMessage::StreamQuality},
    {"stream_max_width", nullptr, &ControlMessage::StreamMaxWidth},
    {"codec", &ControlMessage::Codec},
    {"file_id", &ControlMessage::FileID},
    {"file_name", &ControlMessage::FileName},
    {"file_size", nullptr, &ControlMessage::FileSize},
    {"file_sha256", &ControlMessage::FileSHA256},
    {"reason", &ControlMessage::Reason},
};

// Names a value's JSON kind for error texts; null and every numeric kind fall to "number", though
// ParseControl skips nulls before any check.
const char* jsonTypeName(const ordered_json& v) {
  switch (v.type()) {
    case ordered_json::value_t::string: return "string";
    case ordered_json::value_t::boolean: return "bool";
    case ordered_json::value_t::array: return "array";
    case ordered_json::value_t::object: return "object";
    default: return "number";
  }
}

Error wrongType(const Field& f, const ordered_json& v, const char* want) {
  return errorf("json: cannot unmarshal %s into ControlMessage field %s of type %s", jsonTypeName(v), f.key,
                want);
}

// Accepts only integral JSON numbers that fit int64: an unsigned value above the int64 maximum,
// such as 18446744073709551615, or any float such as 1.5 or even 2.0, is rejected with the
// number's own text.
Status decodeInteger(const Field& f, const ordered_json& v, std::int64_t& out) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
      return errorf("json: cannot unmarshal number %s into ControlMessage field %s of type int64", v.dump(), f.key);
    }
    out = v.get<std::int64_t>();
    return okStatus();
  }
  if (v.is_number_float()) {
    return errorf("json: cannot unmarshal number %s into ControlMessage field %s of type int64", v.dump(), f.key);
  }
  return wrongType(f, v, "int64");
}

}  // namespace

Result<std::string> EncodeControl(const ControlMessage& message) {
  ordered_json out = ordered_json::object();
  for (const Field& f : kFields) {
    if (f.text != nullptr) {
      const std::string& s = message.*f.text;
      // Type is written even when empty, so a message with only Type "ping" encodes as
      // {"type":"ping"} and a default message as {"type":""}.
      if (!s.empty() || f.text == &ControlMessage::Type) out[f.key] = s;
    } else if (f.integer != nullptr) {
      if (std::int64_t n = message.*f.integer; n != 0) out[f.key] = n;
    } else {
      double d = message.*f.real;
      if (!std::isfinite(d)) {
        return errorf("json: unsupported value: %s", std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf"));
      }
      if (d != 0) out[f.key] = d;
    }
  }
  // Compact output; the replace handler turns invalid UTF-8 in strings into U+FFFD instead of
  // throwing.
  return out.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

Result<ControlMessage> ParseControl(std::string_view text) {
  ordered_json doc;
  try {
    // nlohmann reports parse errors by throwing; they become an error result here.
    doc = ordered_json::parse(text.begin(), text.end());
  } catch (const ordered_json::exception& e) {
    return errorf("invalid control message: %s", e.what());
  }
  ControlMessage msg;
  // A document that is just null decodes to an all-zero message without error.
  if (doc.is_null()) return msg;
  if (!doc.is_object()) {
    return errorf("json: cannot unmarshal %s into ControlMessage", jsonTypeName(doc));
  }
  for (const Field& f : kFields) {
    auto it = doc.find(f.key);
    // An explicit null acts like an absent key and leaves the member at its default; unknown keys
    // are never visited, because only table keys are looked up.
    if (it == doc.end() || it->is_null()) continue;
    const ordered_json& v = *it;
    if (f.text != nullptr) {
      if (!v.is_string()) return wrongType(f, v, "string");
      msg.*f.text = v.get<std::string>();
    } else if (f.integer != nullptr) {
      if (Status s = decodeInteger(f, v, msg.*f.integer); !s) return s.error();
    } else {
      if (!v.is_number()) return wrongType(f, v, "float64");
      // Any JSON number fills a real field, integers included: 1 becomes 1.0.
      msg.*f.real = v.get<double>();
    }
  }
  return msg;
}

}  // namespace korvel

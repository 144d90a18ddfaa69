/*
 * Turns a request body into a JSON object and reads typed fields from it. parseObject runs first,
 * and each reader then takes the object it returned. A reader writes to `out` only when the key
 * holds a value of the right type, so a field set beforehand keeps its value when the key is
 * missing or null.
 */
#include "ui/json_body.h"

#include <limits>

#include "core/format.h"

namespace korvel::jsonbody {

namespace {

// Stops the parser after the first complete value, so trailing bytes (for
// example a second object, or a body cut at the read limit after a complete
// object) do not matter.
class FirstValue : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<nlohmann::json>;
  // The false argument turns off exceptions in the DOM builder, so a parse error shows up through
  // is_errored() and the false return of sax_parse instead of a throw.
  explicit FirstValue(nlohmann::json& j) : Base(j, false) {}
};

Error typeError(const char* key, const char* want) {
  return errorf("json: key %q must be %s", key, want);
}

}  // namespace

Result<nlohmann::json> parseObject(std::string_view body) {
  nlohmann::json value;
  FirstValue sax(value);
  bool ok = false;
  try {
    // With strict off, sax_parse stops after the first value instead of rejecting trailing input;
    // an empty body still reaches the parser as a syntax error.
    ok = nlohmann::json::sax_parse(body.begin(), body.end(), &sax, nlohmann::json::input_format_t::json,
                                   /*strict=*/false);
  } catch (const std::exception& e) {
    return errorf("json: %s", e.what());
  }
  if (!ok || sax.is_errored()) return Error("json: syntax error");
  // A literal null body is treated as an object with no keys, so every reader then leaves its
  // field unset.
  if (value.is_null()) return nlohmann::json::object();
  if (!value.is_object()) return Error("json: body is not an object");
  return value;
}

Status readText(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return okStatus();
  if (!it->is_string()) return typeError(key, "a string");
  out = it->get<std::string>();
  return okStatus();
}

Status readInt(const nlohmann::json& obj, const char* key, std::int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return okStatus();
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    // Unsigned values above INT64_MAX, such as 9223372036854775808, cannot be stored and are
    // reported as errors instead of wrapping.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return typeError(key, "a 64-bit integer");
    }
    out = static_cast<std::int64_t>(v);
    return okStatus();
  }
  // Floating-point values, even 1.0, land here and fail; integral values pass whether stored
  // signed or unsigned.
  if (!it->is_number_integer()) return typeError(key, "an integer");
  out = it->get<std::int64_t>();
  return okStatus();
}

Status readFloat(const nlohmann::json& obj, const char* key, double& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return okStatus();
  // Integers pass too and are converted to double.
  if (!it->is_number()) return typeError(key, "a number");
  out = it->get<double>();
  return okStatus();
}

Status readOptionalBool(const nlohmann::json& obj, const char* key, std::optional<bool>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return okStatus();
  if (!it->is_boolean()) return typeError(key, "a boolean");
  out = it->get<bool>();
  return okStatus();
}

}  // namespace korvel::jsonbody

// Decoding of the JSON request bodies the pages post: the first JSON value of
// the body (anything after it is not looked at), which must be an object or
// null, and typed field readers for which a missing key or null leaves the
// field empty and a value of another JSON type is an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace korvel::jsonbody {

// Parses the first JSON value of `body`. Null becomes an empty object; any
// other non-object value, an empty body or a syntax error is an error.
Result<nlohmann::json> parseObject(std::string_view body);

Status readText(const nlohmann::json& obj, const char* key, std::string& out);
Status readInt(const nlohmann::json& obj, const char* key, std::int64_t& out);
Status readFloat(const nlohmann::json& obj, const char* key, double& out);
Status readOptionalBool(const nlohmann::json& obj, const char* key, std::optional<bool>& out);

}  // namespace korvel::jsonbody

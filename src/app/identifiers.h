// The local identifiers: random numeric codes (device code, temporary
// password) and the device's UUID.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace korvel {

// `length` random decimal digits from the operating system's random source,
// each digit equally likely. A length below 1 is the error "invalid code length".
Result<std::string> GenerateNumericCode(int length);

using UUID = std::array<std::uint8_t, 16>;

// A random (version 4, RFC 4122 variant) UUID.
UUID NewRandomUUID();

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case.
std::string FormatUUID(const UUID& id);

// Accepts the hyphenated 8-4-4-4-12 form, the same in braces, with a
// "urn:uuid:" prefix (any case), or 32 hexadecimal digits; hex digits in
// either case.
std::optional<UUID> ParseUUID(std::string_view text);

}  // namespace korvel

// Random (version 4) UUIDs and the text forms they travel in: the device
// identifier and file-transfer identifiers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

using UUID = std::array<std::uint8_t, 16>;

// A random (version 4, RFC 4122 variant) UUID from the cryptographic random
// source. A failing source ends the process: an identifier that may repeat
// would let one device or transfer pass for another.
UUID NewRandomUUID();

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case.
std::string FormatUUID(const UUID& id);

// Accepts the hyphenated 8-4-4-4-12 form, the same in braces, with a
// "urn:uuid:" prefix (any case), or 32 hexadecimal digits; hex digits in
// either case. Nothing else.
std::optional<UUID> ParseUUID(std::string_view text);

}  // namespace korvel

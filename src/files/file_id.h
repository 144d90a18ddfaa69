// Transfer identifiers: random (version 4) UUIDs, sent as canonical text in
// control messages and as 16 raw bytes in chunk packets.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

using FileID = std::array<std::uint8_t, 16>;

// A fresh version 4 UUID from the system's cryptographic random source. A
// failing random source ends the process: an identifier that may repeat
// would let one transfer's chunks land in another's file.
FileID NewFileID();

// 36 characters, lower-case hexadecimal with hyphens.
std::string formatFileID(const FileID& id);

// Accepts the canonical form (any letter case), 32 bare hexadecimal digits,
// the form in braces and the "urn:uuid:" prefix; nothing else.
std::optional<FileID> parseFileID(std::string_view text);

}  // namespace korvel

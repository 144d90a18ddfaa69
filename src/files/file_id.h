// Transfer identifiers: random (version 4) UUIDs, sent as canonical text in
// control messages and as 16 raw bytes in chunk packets.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/uuid.h"

namespace korvel {

using FileID = UUID;

inline FileID NewFileID() { return NewRandomUUID(); }

// 36 characters, lower-case hexadecimal with hyphens.
inline std::string formatFileID(const FileID& id) { return FormatUUID(id); }

// Accepts the canonical form (any letter case), 32 bare hexadecimal digits,
// the form in braces and the "urn:uuid:" prefix; nothing else.
inline std::optional<FileID> parseFileID(std::string_view text) { return ParseUUID(text); }

}  // namespace korvel

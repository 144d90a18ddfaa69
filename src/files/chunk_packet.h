// The binary chunk packet that carries file content on the data channel:
//
//   offset 0   1 byte    marker 0xF2
//   offset 1   16 bytes  file id (the UUID's bytes in the order of its text form)
//   offset 17  2 bytes   chunk index, big-endian, 0-based
//   offset 19  2 bytes   total chunks, big-endian, ceil(file size / 16384)
//   offset 21  the chunk's bytes (every chunk but the last holds 16384)
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"
#include "files/file_id.h"

namespace korvel {

inline constexpr std::uint8_t kFileChunkMarker = 0xF2;
inline constexpr std::size_t kFileChunkSize = 16384;
inline constexpr std::size_t kFileChunkHeaderSize = 21;
inline constexpr std::uint32_t kMaxFileChunks = 65535;
// 65535 full chunks: the largest file the 16-bit chunk counter can describe.
inline constexpr std::int64_t kMaxFileSize = std::int64_t{kMaxFileChunks} * kFileChunkSize;

// ceil(size / 16384) for size > 0, else 0. May exceed kMaxFileChunks; callers check.
std::int64_t fileChunkCount(std::int64_t size);

struct FileChunk {
  FileID id{};
  std::uint16_t index = 0;
  std::uint16_t total = 0;
  std::span<const std::uint8_t> data;  // points into the parsed packet
};

std::vector<std::uint8_t> BuildFileChunkPacket(const FileID& id, std::uint16_t index, std::uint16_t total,
                                               std::span<const std::uint8_t> data);

// True when the message has at least one byte and the first is the marker.
bool IsFileChunkPacket(std::span<const std::uint8_t> bytes);

// "packet too small" below 21 bytes, "invalid packet marker" for another first
// byte. The data may be empty.
Result<FileChunk> ParseFileChunkPacket(std::span<const std::uint8_t> bytes);

}  // namespace korvel

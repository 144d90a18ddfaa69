/*
 * Builds and parses chunk packets with a fixed 21-byte header, and counts the chunks a file size
 * needs.
 */
#include "files/chunk_packet.h"

#include <algorithm>

namespace korvel {

std::int64_t fileChunkCount(std::int64_t size) {
  // 16384 bytes give 1 chunk and 16385 give 2, while 0 or a negative size gives none.
  if (size <= 0) return 0;
  return (size + static_cast<std::int64_t>(kFileChunkSize) - 1) / static_cast<std::int64_t>(kFileChunkSize);
}

std::vector<std::uint8_t> BuildFileChunkPacket(const FileID& id, std::uint16_t index, std::uint16_t total,
                                               std::span<const std::uint8_t> data) {
  // The data length is not checked here; the caller chooses it.
  std::vector<std::uint8_t> packet(kFileChunkHeaderSize + data.size());
  packet[0] = kFileChunkMarker;
  std::copy(id.begin(), id.end(), packet.begin() + 1);
  // Index and total are written high byte first.
  packet[17] = static_cast<std::uint8_t>(index >> 8);
  packet[18] = static_cast<std::uint8_t>(index);
  packet[19] = static_cast<std::uint8_t>(total >> 8);
  packet[20] = static_cast<std::uint8_t>(total);
  std::copy(data.begin(), data.end(), packet.begin() + kFileChunkHeaderSize);
  return packet;
}

bool IsFileChunkPacket(std::span<const std::uint8_t> bytes) {
  return !bytes.empty() && bytes[0] == kFileChunkMarker;
}

Result<FileChunk> ParseFileChunkPacket(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kFileChunkHeaderSize) return Error("packet too small");
  if (bytes[0] != kFileChunkMarker) return Error("invalid packet marker");
  FileChunk chunk;
  std::copy(bytes.begin() + 1, bytes.begin() + 17, chunk.id.begin());
  chunk.index = static_cast<std::uint16_t>((bytes[17] << 8) | bytes[18]);
  chunk.total = static_cast<std::uint16_t>((bytes[19] << 8) | bytes[20]);
  // data views the caller's bytes, so the chunk is usable only while that buffer lives.
  chunk.data = bytes.subspan(kFileChunkHeaderSize);
  return chunk;
}

}  // namespace korvel

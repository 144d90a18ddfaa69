/*
 * Checks the binary file chunk packet and the file IDs it carries. A packet is the marker byte
 * 0xF2, then the 16 ID bytes, a big-endian 16-bit chunk index, a big-endian 16-bit chunk total and
 * the data, so the header is 21 bytes. fileChunkCount splits a size into chunks of kFileChunkSize
 * bytes, and FileIDs are UUIDs in their usual text forms.
 */
#include "files/chunk_packet.h"

#include <gtest/gtest.h>

#include <vector>

namespace korvel {
namespace {

// The parse result is dereferenced during static initialisation, so this text has to parse.
const FileID kID = *parseFileID("00112233-4455-6677-8899-aabbccddeeff");

TEST(ChunkPacketTest, HeaderLayout) {
  const std::vector<std::uint8_t> data = {7, 8, 9};
  const auto packet = BuildFileChunkPacket(kID, 0x0102, 0xFFFF, data);
  const std::vector<std::uint8_t> want = {0xF2, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99,
                                          0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01, 0x02, 0xFF, 0xFF,
                                          7,    8,    9};
  EXPECT_EQ(packet, want);
}

TEST(ChunkPacketTest, RoundTripsAFullChunk) {
  const std::vector<std::uint8_t> data(kFileChunkSize, 0x5A);
  const auto packet = BuildFileChunkPacket(kID, 0, 1, data);
  // 21 header bytes plus the 16384 data bytes of a full chunk give 16405.
  ASSERT_EQ(packet.size(), 16405u);
  auto chunk = ParseFileChunkPacket(packet);
  ASSERT_TRUE(chunk.ok());
  EXPECT_EQ(chunk->id, kID);
  EXPECT_EQ(chunk->index, 0);
  EXPECT_EQ(chunk->total, 1);
  EXPECT_EQ(std::vector<std::uint8_t>(chunk->data.begin(), chunk->data.end()), data);
}

TEST(ChunkPacketTest, ParseTable) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool isChunk;
    const char* error;  // nullptr: parses
  };
  // Exactly the 21-byte header with the marker set, the smallest packet that parses; twenty is one
  // byte short of it.
  std::vector<std::uint8_t> headerOnly(21, 0);
  headerOnly[0] = 0xF2;
  std::vector<std::uint8_t> twenty(20, 0);
  twenty[0] = 0xF2;
  std::vector<std::uint8_t> wrongMarker = headerOnly;
  wrongMarker[0] = 0xF1;
  const Case cases[] = {
      {"empty", {}, false, "packet too small"},
      {"marker only", {0xF2}, true, "packet too small"},
      {"20 bytes", twenty, true, "packet too small"},
      {"21 bytes, empty data", headerOnly, true, nullptr},
      {"first byte 0xF1", wrongMarker, false, "invalid packet marker"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // IsFileChunkPacket looks only at the first byte, so a lone marker counts as a chunk.
    // ParseFileChunkPacket checks the length first, so empty input reports packet too small rather
    // than a bad marker.
    EXPECT_EQ(IsFileChunkPacket(c.bytes), c.isChunk);
    auto parsed = ParseFileChunkPacket(c.bytes);
    if (c.error == nullptr) {
      ASSERT_TRUE(parsed.ok());
      EXPECT_TRUE(parsed->data.empty());
    } else {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error().text(), c.error);
    }
  }
}

TEST(ChunkPacketTest, ChunkCountAndLimits) {
  EXPECT_EQ(fileChunkCount(0), 0);
  EXPECT_EQ(fileChunkCount(1), 1);
  EXPECT_EQ(fileChunkCount(16384), 1);
  EXPECT_EQ(fileChunkCount(16385), 2);
  // 65535 chunks of 16384 bytes is the most a 16-bit total can count; one byte more needs 65536
  // chunks.
  EXPECT_EQ(kMaxFileSize, 1073725440);
  EXPECT_EQ(fileChunkCount(kMaxFileSize), 65535);
  EXPECT_EQ(fileChunkCount(kMaxFileSize + 1), 65536);
}

TEST(FileIDTest, NewIDsAreVersion4AndDistinct) {
  const FileID a = NewFileID();
  const FileID b = NewFileID();
  EXPECT_NE(a, b);
  const std::string text = formatFileID(a);
  ASSERT_EQ(text.size(), 36u);
  // In the 36-character text the version digit sits at index 14 and the variant digit at 19, which
  // must be one of 8, 9, a or b.
  EXPECT_EQ(text[14], '4');
  EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
  EXPECT_EQ(text, formatFileID(*parseFileID(text)));
}

TEST(FileIDTest, ParseForms) {
  const std::string canonical = "00112233-4455-6677-8899-aabbccddeeff";
  const char* good[] = {
      "00112233-4455-6677-8899-aabbccddeeff",
      "00112233-4455-6677-8899-AABBCCDDEEFF",
      "00112233445566778899aabbccddeeff",
      "{00112233-4455-6677-8899-aabbccddeeff}",
      "urn:uuid:00112233-4455-6677-8899-aabbccddeeff",
  };
  for (const char* text : good) {
    SCOPED_TRACE(text);
    auto id = parseFileID(text);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(formatFileID(*id), canonical);
  }
  const char* bad[] = {
      "",
      "not-a-uuid",
      "00112233-4455-6677-8899-aabbccddeef",
      "00112233-4455-6677-8899_aabbccddeeff",
      "0011223344556677-8899-aabbccddeeff00",
      "{00112233-4455-6677-8899-aabbccddeeff",
      "urn:uuid:00112233445566778899aabbccddeeff",
      "00112233-4455-6677-8899-aabbccddeegg",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseFileID(text).has_value());
  }
}

}  // namespace
}  // namespace korvel

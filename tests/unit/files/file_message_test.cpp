// File messages must read and write exactly what the session's full message
// record does, since both travel on the same channel.
#include "files/file_message.h"

#include <gtest/gtest.h>

#include "session/control.h"

namespace korvel {
namespace {

// Each case goes through EncodeControl, and encodeFileMessage of the same fields must give
// byte-identical text. Decoding that text must equal the result of converting what ParseControl
// yields. The cases include non-ASCII and quoted names, the largest file size and a name with an
// invalid byte.
TEST(FileMessageTest, SameWireFormAsTheControlRecord) {
  const ControlMessage cases[] = {
      {.Type = "file_offer",
       .FileID = "00112233-4455-6677-8899-aabbccddeeff",
       .FileName = "отчёт \"1\".pdf",
       .FileSize = 1073725440,
       .FileSHA256 = std::string(64, 'a')},
      {.Type = "file_accept", .FileID = "00112233-4455-6677-8899-aabbccddeeff"},
      {.Type = "file_reject", .FileID = "x", .Reason = "занято"},
      {.Type = "file_error", .FileID = "x", .Reason = "SHA-256 не совпал"},
      {.Type = "file_done"},
      {.Type = "file_offer", .FileName = std::string("bad\xff", 4)},
  };
  for (const ControlMessage& c : cases) {
    SCOPED_TRACE(c.Type);
    const std::string wire = *EncodeControl(c);
    EXPECT_EQ(encodeFileMessage(fileMessageFrom(c)), wire);
    auto decoded = decodeFileMessage(wire);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(*decoded, fileMessageFrom(*ParseControl(wire)));
  }
}

TEST(FileMessageTest, DecodeRejectsWrongTypes) {
  // A size given as a string, as a fraction or as 2^63, one past the int64 maximum, is refused, as
  // is a non-string type and any top level that is not an object.
  const char* bad[] = {
      R"({"type":"file_offer","file_size":"12"})",
      R"({"type":"file_offer","file_size":1.5})",
      R"({"type":"file_offer","file_size":9223372036854775808})",
      R"({"type":7})",
      R"([1,2])",
      "not json",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(decodeFileMessage(text).ok());
  }
  // Unknown fields such as text and x_norm are ignored, and a null file_id decodes as empty.
  auto chat = decodeFileMessage(R"({"type":"chat","text":"hi","x_norm":0.5,"file_id":null})");
  ASSERT_TRUE(chat.ok());
  EXPECT_EQ(chat->Type, "chat");
  EXPECT_TRUE(chat->FileID.empty());
}

}  // namespace
}  // namespace korvel

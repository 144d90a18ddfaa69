// The control-message record and its JSON form.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "session/control.h"

namespace korvel {
namespace {

TEST(EncodeControl, LeavesOutZeroValuesAndKeepsFieldOrder) {
  struct Case {
    const char* name;
    ControlMessage in;
    const char* want;
  };
  const Case cases[] = {
      {"type is always written", {}, R"({"type":""})"},
      {"chat", [] { ControlMessage m; m.Type = "chat"; m.Text = "привет \"мир\""; return m; }(),
       R"({"type":"chat","text":"привет \"мир\""})"},
      {"pointer at the left edge drops x_norm",
       [] {
         ControlMessage m;
         m.Type = "input_mouse";
         m.MouseAction = "move";
         m.XNorm = 0;
         m.YNorm = 0.25;
         m.WheelDelta = -120;
         return m;
       }(),
       R"({"type":"input_mouse","mouse_action":"move","y_norm":0.25,"wheel_delta":-120})"},
      {"quality", [] { ControlMessage m; m.Type = "quality"; m.StreamFPS = 30; m.StreamMaxWidth = 1920; return m; }(),
       R"({"type":"quality","stream_fps":30,"stream_max_width":1920})"},
      {"file offer with a 64-bit size",
       [] {
         ControlMessage m;
         m.Type = "file_offer";
         m.FileID = "id";
         m.FileName = "a.bin";
         m.FileSize = 5000000000LL;
         m.FileSHA256 = "ab";
         return m;
       }(),
       R"({"type":"file_offer","file_id":"id","file_name":"a.bin","file_size":5000000000,"file_sha256":"ab"})"},
      {"every field in record order",
       [] {
         ControlMessage m;
         m.Type = "t";
         m.Text = "x";
         m.FrameID = "f";
         m.Width = 1;
         m.Height = 2;
         m.TotalSize = 3;
         m.TotalChunks = 4;
         m.TimestampMS = 1700000000000LL;
         m.MouseAction = "down";
         m.Button = "left";
         m.XNorm = 0.5;
         m.YNorm = 1;
         m.WheelDelta = 5;
         m.KeyAction = "up";
         m.Key = "KeyA";
         m.StreamFPS = 6;
         m.StreamQuality = 7;
         m.StreamMaxWidth = 8;
         m.Codec = "vp8";
         m.FileID = "i";
         m.FileName = "n";
         m.FileSize = 9;
         m.FileSHA256 = "s";
         m.Reason = "r";
         return m;
       }(),
       R"({"type":"t","text":"x","frame_id":"f","width":1,"height":2,"total_size":3,"total_chunks":4,)"
       R"("timestamp_ms":1700000000000,"mouse_action":"down","button":"left","x_norm":0.5,"y_norm":1.0,)"
       R"("wheel_delta":5,"key_action":"up","key":"KeyA","stream_fps":6,"stream_quality":7,"stream_max_width":8,)"
       R"("codec":"vp8","file_id":"i","file_name":"n","file_size":9,"file_sha256":"s","reason":"r"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = EncodeControl(c.in);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
    auto back = ParseControl(*got);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, c.in);
  }
}

TEST(EncodeControl, RefusesFloatsJSONCannotHold) {
  ControlMessage m;
  m.Type = "input_mouse";
  m.XNorm = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(EncodeControl(m));
  m.XNorm = 0;
  m.YNorm = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(EncodeControl(m));
}

TEST(ParseControl, DecodesLikeStandardJSON) {
  auto m = ParseControl(R"({"type":"input_mouse","x_norm":1,"y_norm":0.125,"wheel_delta":-3,"extra":[1,2],)"
                        R"("button":null,"timestamp_ms":9007199254740993})");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->Type, "input_mouse");
  EXPECT_EQ(m->XNorm, 1.0);
  EXPECT_EQ(m->YNorm, 0.125);
  EXPECT_EQ(m->WheelDelta, -3);
  EXPECT_EQ(m->Button, "");
  EXPECT_EQ(m->TimestampMS, 9007199254740993LL);

  auto noType = ParseControl(R"({"text":"hi"})");
  ASSERT_TRUE(noType);
  EXPECT_EQ(noType->Type, "");

  const char* bad[] = {
      "",
      "not json",
      "[1,2]",
      R"("chat")",
      R"({"type":5})",
      R"({"type":"quality","stream_fps":"30"})",
      R"({"type":"quality","stream_fps":30.5})",
      R"({"type":"quality","stream_fps":true})",
      R"({"type":"file_offer","file_size":18446744073709551615})",
      R"({"type":"input_mouse","x_norm":"0.5"})",
      R"({"type":"chat","text":{"a":1}})",
      R"({"type":"chat"} trailing)",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseControl(text));
  }
}

}  // namespace
}  // namespace korvel

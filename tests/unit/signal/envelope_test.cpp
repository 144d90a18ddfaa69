#include "signal/envelope.h"

#include <gtest/gtest.h>

namespace korvel::signalling {
namespace {

TEST(SignalEnvelopeTest, EncodesEnvelopesLeavingOutEmptyFields) {
  struct Case {
    Envelope in;
    std::string want;
  };
  const Case cases[] = {
      {{"ping", "", ""}, R"({"type":"ping"})"},
      {{"pong", "123456789", ""}, R"({"type":"pong","session_id":"123456789"})"},
      // The payload's bytes go out exactly as held, spacing included.
      {{"offer", "1", R"({ "sdp" : "v=0\r\n" })"}, R"({"type":"offer","session_id":"1","payload":{ "sdp" : "v=0\r\n" }})"},
      {{"", "", ""}, R"({"type":""})"},
  };
  for (const auto& c : cases) {
    auto text = EncodeEnvelope(c.in);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, c.want);
  }
  EXPECT_FALSE(EncodeEnvelope({"offer", "1", "{broken"}).ok());
}

TEST(SignalEnvelopeTest, PayloadRecordsFollowTheirKeyRules) {
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {MustRaw(HelloPayload{"viewer", {}, "", "123"}), R"({"role":"viewer","session_id":"123"})"},
      {MustRaw(HelloPayload{"host", {{"jwt", "j"}, {"api_key", "k"}}, "dev", "123"}),
       R"({"role":"host","auth":{"api_key":"k","jwt":"j"},"device_id":"dev","session_id":"123"})"},
      {MustRaw(ICEPayload{"candidate:1", std::nullopt, std::nullopt}), R"({"candidate":"candidate:1"})"},
      {MustRaw(ICEPayload{"c", std::string(""), std::uint16_t(0)}), R"({"candidate":"c","sdpMid":"","sdpMLineIndex":0})"},
      {MustRaw(SDPPayload{""}), R"({"sdp":""})"},
      {MustRaw(HostPromptPayload{}), R"({})"},
      {MustRaw(HostPromptPayload{"Анна", "a@b.c", "linux", "123456", ""}),
       R"({"viewer_name":"Анна","viewer_email":"a@b.c","viewer_os":"linux","access_password":"123456"})"},
      {MustRaw(HostAllowPayload{"ok"}), R"({"message":"ok"})"},
      {MustRaw(HostDenyPayload{}), R"({})"},
      {MustRaw(ErrorPayload{}), R"({"code":"","message":""})"},
      {MustRaw(ByePayload{{"reason", "host_exit"}}), R"({"reason":"host_exit"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(SignalEnvelopeTest, DecodesLenientlyAndKeepsThePayloadBytes) {
  auto e = DecodeEnvelope(R"( {"TYPE":"ice","extra":[1,{"x":"}"}],"session_id":"42","payload": {"candidate" : "a b"} } )");
  ASSERT_TRUE(e.ok()) << e.error().text();
  EXPECT_EQ(e->Type, "ice");
  EXPECT_EQ(e->SessionID, "42");
  EXPECT_EQ(e->Payload, R"({"candidate" : "a b"})");

  auto bare = DecodeEnvelope(R"({"type":"host_allow"})");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->Payload, "");
  auto null = DecodeEnvelope("null");
  ASSERT_TRUE(null.ok());
  EXPECT_EQ(null->Type, "");

  for (const char* bad : {"{bad", "[1,2]", R"({"type":5})", R"({"session_id":true})", "", "\"text\""}) {
    EXPECT_FALSE(DecodeEnvelope(bad).ok()) << bad;
  }
}

TEST(SignalEnvelopeTest, DecodesPayloadRecords) {
  ICEPayload ice;
  ASSERT_TRUE(DecodePayload(Envelope{"ice", "1", R"({"candidate":"c","sdpMid":"0","sdpMLineIndex":3,"x":1})"}, ice).ok());
  EXPECT_EQ(ice.Candidate, "c");
  EXPECT_EQ(ice.SDPMid, std::optional<std::string>("0"));
  EXPECT_EQ(ice.SDPMLineIndex, std::optional<std::uint16_t>(3));

  ICEPayload absent;
  ASSERT_TRUE(DecodePayload(Envelope{"ice", "1", R"({"candidate":"c","sdpMid":null})"}, absent).ok());
  EXPECT_FALSE(absent.SDPMid.has_value());
  EXPECT_FALSE(absent.SDPMLineIndex.has_value());

  for (const char* bad : {R"({"sdpMLineIndex":70000})", R"({"sdpMLineIndex":-1})", R"({"sdpMLineIndex":1.5})",
                          R"({"candidate":7})", "", "{"}) {
    ICEPayload p;
    EXPECT_FALSE(DecodePayload(Envelope{"ice", "1", bad}, p).ok()) << bad;
  }

  HelloPayload hello;
  ASSERT_TRUE(DecodePayload(Envelope{"hello", "", R"({"role":"host","auth":{"api_key":"k"},"session_id":"9"})"}, hello).ok());
  EXPECT_EQ(hello.Role, "host");
  EXPECT_EQ(hello.Auth.at("api_key"), "k");
  EXPECT_EQ(hello.SessionID, "9");

  ErrorPayload err;
  ASSERT_TRUE(DecodePayload(Envelope{"error", "", R"({"code":"host_offline","message":"устройство не в сети"})"}, err).ok());
  EXPECT_EQ(err.Message, "устройство не в сети");

  ByePayload bye;
  ASSERT_TRUE(DecodePayload(Envelope{"bye", "1", R"({"reason":"viewer_exit"})"}, bye).ok());
  EXPECT_EQ(bye.at("reason"), "viewer_exit");
}

}  // namespace
}  // namespace korvel::signalling

#include <gtest/gtest.h>

#include "ui/app_state.h"
#include "ui/json_body.h"

namespace korvel {
namespace {

TEST(AppStateJson, EmptyStateKeepsNestedRecordsAndPolicyFlags) {
  EXPECT_EQ(encodeStateJson(AppState{}),
            R"({"host":{"running":false,"session_id":"","connected":false},"viewer":{"connected":false,"metrics":{}},)"
            R"("auth":{"logged_in":false},"policy":{"require_confirmation":false,"allow_file_transfer":false,)"
            R"("allow_chat":false,"allow_clipboard_text":false},"host_access":{"pending":false},)"
            R"("host_incoming_file":{"pending":false},"viewer_incoming_file":{"pending":false}})"
            "\n");
}

TEST(AppStateJson, FullStateInKeyOrder) {
  AppState s;
  s.Host = {true, "123456789", "654321", true, "e"};
  s.Viewer = {true, true, "987654321", "v", {"p2p", 12, 1.5, 800, 30, 1280, 720, "VP8"}};
  s.Toast = "t";
  s.Auth = {true, "a@b", "https://x"};
  s.Chat = {{1, "вы", "привет"}};
  s.Policy = {true, true, false, true, false};
  s.HostAccess = {true, "n", "e", "os", "m"};
  s.HostIncomingFile = {true, "id", "f.txt", 5, "ab"};
  EXPECT_EQ(encodeStateJson(s),
            R"({"host":{"running":true,"session_id":"123456789","connect_password":"654321","connected":true,"last_error":"e"},)"
            R"("viewer":{"connected":true,"opening":true,"session_id":"987654321","last_error":"v","metrics":{"network_mode":"p2p",)"
            R"("rtt_ms":12,"packet_loss_pct":1.5,"bitrate_kbps":800,"fps":30,"width":1280,"height":720,"codec":"VP8"}},)"
            R"("toast":"t","auth":{"logged_in":true,"email":"a@b","api_url":"https://x"},)"
            R"("chat":[{"ts_unix_ms":1,"from":"вы","text":"привет"}],)"
            R"("policy":{"loaded":true,"require_confirmation":true,"allow_file_transfer":false,"allow_chat":true,)"
            R"("allow_clipboard_text":false},"host_access":{"pending":true,"viewer_name":"n","viewer_email":"e",)"
            R"("viewer_os":"os","message":"m"},"host_incoming_file":{"pending":true,"file_id":"id","file_name":"f.txt",)"
            R"("file_size":5,"file_sha256":"ab"},"viewer_incoming_file":{"pending":false}})"
            "\n");
}

TEST(AppStateJson, InvalidUtf8FromAPeerDoesNotBreakTheAnswer) {
  AppState s;
  s.Chat = {{1, "viewer", std::string("bad \xff byte")}};
  std::string out = encodeStateJson(s);
  EXPECT_NE(out.find("bad \xEF\xBF\xBD byte"), std::string::npos);
}

TEST(JsonBody, FirstValueOnly) {
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {
      {"{}", true}, {" {\"a\":1} {", true}, {"null", true}, {"{\"a\":1} trailing", true},
      {"", false},  {"   ", false},        {"[]", false},  {"\"s\"", false}, {"{\"a\":", false}, {"nul", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(jsonbody::parseObject(c.body).ok(), c.ok);
  }
}

TEST(JsonBody, LoginRequestTypes) {
  auto ok = decodeAuthLoginRequest(nlohmann::json::parse(R"({"api_key":" k ","insecure_tls":true,"unknown":5,"email":null})"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->APIKey, " k ");
  EXPECT_EQ(ok->InsecureTLS, std::optional<bool>(true));
  EXPECT_EQ(ok->Email, "");
  EXPECT_FALSE(decodeAuthLoginRequest(nlohmann::json::parse(R"({"api_key":1})")).ok());
  EXPECT_FALSE(decodeAuthLoginRequest(nlohmann::json::parse(R"({"insecure_tls":"true"})")).ok());
}

}  // namespace
}  // namespace korvel

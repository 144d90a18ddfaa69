// The action endpoints: their checks in order, status codes and texts, and
// what reaches the callbacks.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>

#include "core/format.h"
#include "support.h"
#include "ui_fixture.h"

namespace korvel {
namespace {

using testing::httpRequest;
using testing::UiServer;

// Exercises the POST action routes of the local UI server over HTTP, checking status codes,
// plain-text bodies and what each registered callback receives. Endpoint pairs a route with the
// text it answers while no callback is set, and with a function that installs a callback returning
// a fixed Status. One loop can therefore take every route through the unset, success and failure
// states. The JSON tests count callback calls to show that a rejected body never reaches a
// callback. The control, stop and slow-callback tests check the type filter, how error kinds map
// to statuses, and that a callback running for a request blocks neither other routes nor setters.
struct Endpoint {
  std::string path;
  std::string unsetText;
  std::function<void(AppServer&, Status)> install;  // registers a callback that returns the given status
};

std::vector<Endpoint> plainEndpoints() {
  // Wraps the setter of a callback that takes no arguments, so each such route can be listed by
  // its member pointer. Every call builds a new callback that returns st.
  auto action = [](void (AppServer::*set)(AppServer::ActionHandler)) {
    return [set](AppServer& s, Status st) { (s.*set)([st] { return st; }); };
  };
  return {
      {"/api/host/start", "обработчик запуска доступа не настроен", action(&AppServer::SetHostStartHandler)},
      {"/api/host/stop", "обработчик остановки доступа не настроен", action(&AppServer::SetHostStopHandler)},
      {"/api/host/regenerate", "обработчик смены кода не настроен", action(&AppServer::SetHostRegenerateHandler)},
      {"/api/viewer/disconnect", "обработчик отключения не настроен", action(&AppServer::SetViewerDisconnectHandler)},
      {"/api/host/access/allow", "обработчик не настроен", action(&AppServer::SetHostAccessAllowHandler)},
      {"/api/host/access/deny", "обработчик не настроен", action(&AppServer::SetHostAccessDenyHandler)},
      {"/api/auth/logout", "выход не настроен", action(&AppServer::SetAuthLogoutHandler)},
      {"/api/viewer/connect", "обработчик подключения не настроен",
       [](AppServer& s, Status st) { s.SetViewerConnectHandler([st](auto&, auto&) { return st; }); }},
      {"/api/host/files/accept", "обработчик не настроен",
       [](AppServer& s, Status st) { s.SetHostFileAcceptHandler([st](auto&) { return st; }); }},
      {"/api/viewer/files/accept", "обработчик не настроен",
       [](AppServer& s, Status st) { s.SetViewerFileAcceptHandler([st](auto&) { return st; }); }},
      {"/api/host/files/reject", "обработчик не настроен",
       [](AppServer& s, Status st) { s.SetHostFileRejectHandler([st](auto&, auto&) { return st; }); }},
      {"/api/viewer/files/reject", "обработчик не настроен",
       [](AppServer& s, Status st) { s.SetViewerFileRejectHandler([st](auto&, auto&) { return st; }); }},
      {"/api/auth/login", "вход не настроен",
       [](AppServer& s, Status st) { s.SetAuthLoginHandler([st](auto&) { return st; }); }},
  };
}

// The session id is padded with spaces and a file id is included, so this one body passes the
// checks of every route in the table.
const char* kValidBody = R"({"session_id":" 123 ","file_id":"f"})";

// Each route goes through three states on one server. Installing a callback replaces the previous
// one, so a route first answers 503, then 202, then 400 with the callback's error text.
TEST(UiActions, SlotUnsetThenSuccessThenCallbackError) {
  UiServer ui;
  for (const auto& e : plainEndpoints()) {
    SCOPED_TRACE(e.path);
    auto r = httpRequest(ui.port(), "POST", e.path, kValidBody);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, e.unsetText + "\n");
    // Error texts go out as UTF-8 plain text with a trailing newline.
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");

    e.install(ui.server(), okStatus());
    r = httpRequest(ui.port(), "POST", e.path, kValidBody);
    EXPECT_EQ(r.status, 202);
    EXPECT_EQ(r.body, "");

    e.install(ui.server(), Error("Требуется вход в аккаунт."));
    r = httpRequest(ui.port(), "POST", e.path, kValidBody);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Требуется вход в аккаунт.\n");
  }
}

TEST(UiActions, JsonBodiesAreChecked) {
  UiServer ui;
  std::atomic<int> calls = 0;
  ui.server().SetViewerConnectHandler([&](auto&, auto&) { ++calls; return okStatus(); });
  ui.server().SetHostFileAcceptHandler([&](auto&) { ++calls; return okStatus(); });
  ui.server().SetAuthLoginHandler([&](auto&) { ++calls; return okStatus(); });
  ui.server().SetControlHandler([&](auto&) { ++calls; return okStatus(); });
  // An otherwise valid body over a megabyte is answered exactly like malformed JSON.
  std::string huge = R"({"session_id":"1","pad":")" + std::string(1 << 20, 'a') + R"("})";
  struct Case {
    std::string path, body;
    int status;
    std::string text;
  } cases[] = {
      {"/api/viewer/connect", "", 400, "неверный JSON"},
      {"/api/viewer/connect", "not json", 400, "неверный JSON"},
      {"/api/viewer/connect", "[1,2]", 400, "неверный JSON"},
      {"/api/viewer/connect", R"({"session_id":5})", 400, "неверный JSON"},
      {"/api/viewer/connect", huge, 400, "неверный JSON"},
      {"/api/viewer/connect", "null", 400, "код обязателен"},
      {"/api/viewer/connect", R"({"session_id":"   "})", 400, "код обязателен"},
      {"/api/viewer/connect", R"({"session_id":"1"} trailing)", 202, ""},
      {"/api/host/files/accept", "{}", 202, ""},
      {"/api/host/files/accept", R"({"file_id":true})", 400, "неверный JSON"},
      {"/api/auth/login", R"({"insecure_tls":"yes"})", 400, "неверный JSON"},
      {"/api/auth/login", R"({"api_url":"x","insecure_tls":null})", 202, ""},
      {"/control", R"({"type":"chat","x_norm":"left"})", 400, "неверный JSON"},
  };
  // Each accepted case must raise the call count by one, and each refused case must leave it
  // unchanged. The table shows several rules. null is read like an empty object and then fails the
  // required-code check. Text after the first JSON value is ignored. A missing or null field
  // counts as absent. A field of the wrong type is refused.
  int expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body.substr(0, 40));
    auto r = httpRequest(ui.port(), "POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    // Accepted cases have an empty expected text, and their body is not compared.
    if (!c.text.empty()) {
      EXPECT_EQ(r.body, c.text + "\n");
    }
    if (c.status == 202) ++expected;
    EXPECT_EQ(calls.load(), expected);
  }
}

// String fields are trimmed at both ends before they reach callbacks, except api_url on login;
// inner spaces stay. A missing string arrives empty. insecure_tls stays unset unless the body
// gives a boolean.
TEST(UiActions, CallbacksGetTrimmedValues) {
  UiServer ui;
  // "?" marks a value that no callback has written yet.
  std::string code = "?", pass = "?", accepted = "?", rejected = "?", reason = "?";
  AuthLoginRequest login;
  ui.server().SetViewerConnectHandler([&](const std::string& c, const std::string& p) {
    code = c;
    pass = p;
    return okStatus();
  });
  ui.server().SetHostFileAcceptHandler([&](const std::string& id) { accepted = id; return okStatus(); });
  ui.server().SetViewerFileRejectHandler([&](const std::string& id, const std::string& r) {
    rejected = id;
    reason = r;
    return okStatus();
  });
  ui.server().SetAuthLoginHandler([&](const AuthLoginRequest& r) { login = r; return okStatus(); });

  EXPECT_EQ(httpRequest(ui.port(), "POST", "/api/viewer/connect", R"({"session_id":" 123 456 "})").status, 202);
  EXPECT_EQ(code, "123 456");
  EXPECT_EQ(pass, "");
  EXPECT_EQ(httpRequest(ui.port(), "POST", "/api/viewer/connect", R"({"session_id":"1","session_password":" pw "})").status, 202);
  EXPECT_EQ(pass, "pw");
  EXPECT_EQ(httpRequest(ui.port(), "POST", "/api/host/files/accept", "{}").status, 202);
  EXPECT_EQ(accepted, "");
  EXPECT_EQ(httpRequest(ui.port(), "POST", "/api/viewer/files/reject", R"({"file_id":" f1 ","reason":" отклонено "})").status, 202);
  EXPECT_EQ(rejected, "f1");
  EXPECT_EQ(reason, "отклонено");
  EXPECT_EQ(httpRequest(ui.port(), "POST", "/api/auth/login", R"({"api_url":" http://x ","insecure_tls":false})").status, 202);
  EXPECT_EQ(login.APIURL, " http://x ");  // untrimmed
  ASSERT_TRUE(login.InsecureTLS.has_value());
  EXPECT_FALSE(*login.InsecureTLS);
  EXPECT_EQ(httpRequest(ui.port(), "POST", "/api/auth/login", R"({"email":"a@b"})").status, 202);
  EXPECT_FALSE(login.InsecureTLS.has_value());
}

// Control types are matched exactly, including case and spaces. /control takes input_mouse,
// input_key, quality and chat, while the host route takes only chat.
TEST(UiActions, ControlTypesAndOutcomes) {
  UiServer ui;
  struct Case {
    std::string path, type;
    bool accepted;
  } types[] = {
      {"/control", "input_mouse", true},  {"/control", "input_key", true}, {"/control", "quality", true},
      {"/control", "chat", true},         {"/control", "Chat", false},     {"/control", "file_offer", false},
      {"/control", "", false},            {"/control", " chat", false},    {"/api/host/control", "chat", true},
      {"/api/host/control", "input_key", false}, {"/api/host/control", "quality", false},
  };
  // The type is checked before the slot: the same answer with no callback set.
  for (const auto& c : types) {
    SCOPED_TRACE(c.path + " " + c.type);
    auto r = httpRequest(ui.port(), "POST", c.path, R"({"type":")" + c.type + R"("})");
    // An allowed type with no callback gets 503 and a refused type gets 400.
    EXPECT_EQ(r.status, c.accepted ? 503 : 400);
    EXPECT_EQ(r.body, c.accepted ? "обработчик управления не настроен\n" : "неподдерживаемый тип управления\n");
  }
  ControlMessage got;
  Status next = okStatus();
  // One handler serves both control routes. next sets the status it returns for the following
  // request.
  auto handler = [&](const ControlMessage& m) {
    got = m;
    return next;
  };
  ui.server().SetControlHandler(handler);
  ui.server().SetHostControlHandler(handler);
  auto r = httpRequest(ui.port(), "POST", "/control",
                       R"({"type":"input_mouse","mouse_action":"move","x_norm":0.25,"y_norm":1,"wheel_delta":-3})");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(got.MouseAction, "move");
  EXPECT_DOUBLE_EQ(got.XNorm, 0.25);
  EXPECT_DOUBLE_EQ(got.YNorm, 1.0);
  EXPECT_EQ(got.WheelDelta, -3);

  // A wrapped cancellation gives 503, and its text is the whole wrapped chain. The same text
  // without the cancellation kind gives 500, so the status follows the error kind, not the
  // message.
  next = errorf("send control: %w", Error::cancelled());
  r = httpRequest(ui.port(), "POST", "/api/host/control", R"({"type":"chat","text":"hi"})");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "send control: context canceled\n");
  EXPECT_EQ(got.Text, "hi");
  next = Error("send control: context canceled");  // same text, not a cancellation
  r = httpRequest(ui.port(), "POST", "/control", R"({"type":"chat","text":"hi"})");
  EXPECT_EQ(r.status, 500);
}

// The stop route replies 202 before its callback finishes. The callback blocks on the promise,
// which is released only after the response has arrived.
TEST(UiActions, StopAnswersBeforeItsCallbackRuns) {
  UiServer ui;
  auto r = httpRequest(ui.port(), "POST", "/api/stop");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "обработчик выхода не настроен\n");
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> ran = false;
  ui.server().SetStopHandler([&, released] {
    released.wait();
    ran = true;
  });
  r = httpRequest(ui.port(), "POST", "/api/stop");  // would hang if the callback ran on the request
  EXPECT_EQ(r.status, 202);
  release.set_value();
  EXPECT_TRUE(testing::waitFor([&] { return ran.load(); }));
}

// Start takes no body, yet the declared 9 bytes are consumed. The second request on the same
// connection is therefore parsed from its own start line and also gets 202.
TEST(UiActions, BodylessActionsIgnoreTheBodyAndKeepTheConnection) {
  UiServer ui;
  ui.server().SetHostStartHandler([] { return okStatus(); });
  testing::RawConn c(ui.port());
  for (int i = 0; i < 2; ++i) {
    c.sendAll("POST /api/host/start HTTP/1.1\r\nHost: " + ui.addr() + "\r\nContent-Length: 9\r\n\r\nnot read!");
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 202);
  }
}

// The first request's callback blocks until it is released. Meanwhile, replacing the callback,
// reading another route, and a second start request must all complete, and the second start
// already uses the new callback.
TEST(UiActions, SlowCallbackDoesNotHoldUpOtherRoutesOrSetters) {
  UiServer ui;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> entered = false;
  ui.server().SetHostStartHandler([released, &entered] {
    entered = true;
    released.wait();
    return okStatus();
  });
  auto slow = std::async(std::launch::async, [&] { return httpRequest(ui.port(), "POST", "/api/host/start").status; });
  ASSERT_TRUE(testing::waitFor([&] { return entered.load(); }));
  ui.server().SetHostStartHandler([] { return Error("replaced"); });  // setter does not wait for the running call
  EXPECT_EQ(httpRequest(ui.port(), "GET", "/api/state").status, 200);
  EXPECT_EQ(httpRequest(ui.port(), "POST", "/api/host/start").body, "replaced\n");
  release.set_value();
  // The blocked request still finishes with the old callback's success.
  EXPECT_EQ(slow.get(), 202);
}

}  // namespace
}  // namespace korvel

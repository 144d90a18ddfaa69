// Routing, pages, assets, the state route, the local-API guard and shutdown,
// against the real server on an ephemeral port.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ui/app_server.h"
#include "ui/assets.h"
#include "ui_fixture.h"

namespace korvel {
namespace {

using testing::httpRequest;
using testing::RawConn;
using testing::UiServer;

// Body the server should send for an embedded asset, read straight from the asset table so the
// expectations follow whatever the build embeds.
std::string asset(const std::string& name) { return std::string(findAsset(name)->data); }

// The table fixes the routing rules. Any GET outside /assets/ and /remote falls back to
// index.html, and /remote ignores its query string. Unknown or empty asset names give 404. A wrong
// method gives 405 with an Allow header listing what the path accepts: GET, HEAD for pages, state
// and assets, plus POST for /api/host/start and /api/stop.
TEST(UiRoutes, RoutingTable) {
  UiServer ui;
  const std::string index = asset("index.html");
  struct Case {
    std::string method, target;
    int status;
    std::string body;   // expected body, when not empty
    std::string allow;  // expected Allow header, when not empty
  } cases[] = {
      {"GET", "/", 200, index, ""},
      {"GET", "/api/host/start", 200, index, ""},
      {"GET", "/some/unknown/page", 200, index, ""},
      {"GET", "/control", 200, index, ""},
      {"GET", "/remote?code=123456789&pass=654321", 200, asset("remote.html"), ""},
      {"GET", "/assets/app.js", 200, asset("app.js"), ""},
      {"GET", "/assets/app.css", 200, asset("app.css"), ""},
      {"GET", "/assets/remote.js", 200, asset("remote.js"), ""},
      {"GET", "/assets/missing.js", 404, "", ""},
      {"GET", "/assets/", 404, "", ""},
      {"POST", "/nowhere", 405, "", "GET, HEAD"},
      {"POST", "/", 405, "", "GET, HEAD"},
      {"POST", "/api/state", 405, "", "GET, HEAD"},
      {"POST", "/assets/app.js", 405, "", "GET, HEAD"},
      {"PUT", "/api/host/start", 405, "", "GET, HEAD, POST"},
      {"DELETE", "/api/stop", 405, "", "GET, HEAD, POST"},
  };
  // Each case opens a fresh connection through httpRequest, and SCOPED_TRACE tags any failure with
  // the method and target.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = httpRequest(ui.port(), c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    // An empty expected body means the body is not checked, so the 404 and 405 texts are never
    // asserted.
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
    if (!c.allow.empty()) {
      EXPECT_EQ(r.header("allow"), c.allow);
    }
  }
}

// Every text type carries charset=utf-8. /assets/index.html getting text/html shows the type
// follows the file's extension, not the route it is served under.
TEST(UiRoutes, PagesAndAssetsCarryTheirContentTypes) {
  UiServer ui;
  EXPECT_EQ(httpRequest(ui.port(), "GET", "/").header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(httpRequest(ui.port(), "GET", "/remote").header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(httpRequest(ui.port(), "GET", "/assets/app.js").header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(httpRequest(ui.port(), "GET", "/assets/app.css").header("content-type"), "text/css; charset=utf-8");
  EXPECT_EQ(httpRequest(ui.port(), "GET", "/assets/index.html").header("content-type"), "text/html; charset=utf-8");
  // The pages load exactly these three files.
  EXPECT_NE(asset("index.html").find("/assets/app.js"), std::string::npos);
  EXPECT_NE(asset("index.html").find("/assets/app.css"), std::string::npos);
  EXPECT_NE(asset("remote.html").find("/assets/remote.js"), std::string::npos);
}

// Each target is tried with a HEAD followed by a GET on one connection. This proves HEAD reports
// the full body's Content-Length but sends no body bytes.
TEST(UiRoutes, HeadAnswersHeadersOnly) {
  UiServer ui;
  for (std::string target : {"/", "/assets/app.js"}) {
    SCOPED_TRACE(target);
    RawConn c(ui.port());
    // Both requests go out in one write, so the server must find the second one in the same
    // buffer. Connection: close on the second lets the server end the connection after answering
    // it.
    c.sendAll("HEAD " + target + " HTTP/1.1\r\nHost: " + ui.addr() + "\r\n\r\nGET /api/state HTTP/1.1\r\nHost: " +
              ui.addr() + "\r\nConnection: close\r\n\r\n");
    // headOnly makes readResponse take zero body bytes whatever Content-Length says, keeping any
    // following bytes in the connection's pending buffer.
    auto head = c.readResponse(std::chrono::seconds(10), /*headOnly=*/true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    const std::string full = target == "/" ? asset("index.html") : asset("app.js");
    EXPECT_EQ(head->header("content-length"), std::to_string(full.size()));
    // No body: the next bytes on the connection are the second answer.
    std::string rest = c.readExactly(15, std::chrono::seconds(5));
    // 15 bytes is exactly the length of "HTTP/1.1 200 OK". Any stray HEAD body bytes would shift
    // this window and break the match.
    EXPECT_EQ(rest, "HTTP/1.1 200 OK");
  }
}

// Range ends are inclusive: bytes=0-9 gives 10 bytes, bytes=5- gives everything from offset 5, and
// bytes=-4 gives the last 4 bytes. A start past the end (app.js is assumed shorter than 999999
// bytes) gives 416.
TEST(UiRoutes, ByteRangesOfAssets) {
  UiServer ui;
  const std::string js = asset("app.js");
  struct Case {
    std::string range;
    int status;
    std::string body;
  } cases[] = {
      {"bytes=0-9", 206, js.substr(0, 10)},
      {"bytes=5-", 206, js.substr(5)},
      {"bytes=-4", 206, js.substr(js.size() - 4)},
      {"bytes=999999-", 416, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto r = httpRequest(ui.port(), "GET", "/assets/app.js", "", {"Range: " + c.range});
    EXPECT_EQ(r.status, c.status);
    // Only partial answers have their body compared; the 416 body is left unchecked.
    if (c.status == 206) {
      EXPECT_EQ(r.body, c.body);
    }
  }
  auto r = httpRequest(ui.port(), "GET", "/assets/app.js", "", {"Range: bytes=2-3"});
  // Content-Range names the inclusive first and last byte plus the full size, so two bytes from
  // offset 2 read "bytes 2-3/<size>".
  EXPECT_EQ(r.header("content-range"), "bytes 2-3/" + std::to_string(js.size()));
}

// With no provider set, /api/state serializes the AppState given at construction. The expected
// text is byte-exact, so key order and the trailing newline are part of the contract.
TEST(UiRoutes, StateBeforeAndAfterProvider) {
  AppState initial;
  initial.Host.SessionID = "123456789";
  initial.Policy = {false, true, true, true, true};
  UiServer ui(initial);
  const std::string expected =
      R"({"host":{"running":false,"session_id":"123456789","connected":false},"viewer":{"connected":false,"metrics":{}},)"
      R"("auth":{"logged_in":false},"policy":{"require_confirmation":true,"allow_file_transfer":true,"allow_chat":true,)"
      R"("allow_clipboard_text":true},"host_access":{"pending":false},"host_incoming_file":{"pending":false},)"
      R"("viewer_incoming_file":{"pending":false}})"
      "\n";
  // Two identical reads show that answering /api/state does not consume or change the construction
  // state.
  for (int i = 0; i < 2; ++i) {
    auto r = httpRequest(ui.port(), "GET", "/api/state");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.body, expected);
  }
  int calls = 0;
  // The provider runs once per /api/state request (calls is 1 after one GET), and its AppState
  // replaces the construction state entirely. Non-ASCII toast and chat text come back unchanged
  // after JSON parsing.
  ui.server().SetStateProvider([&] {
    ++calls;
    AppState s;
    s.Toast = "Привет";
    s.Chat.push_back({1700000000000, "вы", "hi"});
    s.Policy.Loaded = true;
    s.HostIncomingFile = {true, "id-1", "a.txt", 42, "ab"};
    return s;
  });
  // The parsed body is checked field by field rather than byte-exact, since the provider's state
  // carries fields the expected string above does not have.
  auto r = httpRequest(ui.port(), "GET", "/api/state");
  auto j = nlohmann::json::parse(r.body);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(j["toast"], "Привет");
  EXPECT_EQ(j["chat"][0]["from"], "вы");
  EXPECT_EQ(j["policy"]["loaded"], true);
  EXPECT_EQ(j["host_incoming_file"]["file_size"], 42);
  // Clearing the slot brings back the state given at construction.
  ui.server().SetStateProvider(nullptr);
  EXPECT_EQ(httpRequest(ui.port(), "GET", "/api/state").body, expected);
}

// Three requests without Connection: close go over one socket. Each must get a complete 200
// answer, so the server keeps the connection open between requests.
TEST(UiRoutes, KeepAliveServesSeveralRequestsOnOneConnection) {
  UiServer ui;
  RawConn c(ui.port());
  for (int i = 0; i < 3; ++i) {
    c.sendAll("GET /api/state HTTP/1.1\r\nHost: " + ui.addr() + "\r\n\r\n");
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

TEST(UiGuard, ForeignHostIsRefused) {
  UiServer ui;
  const std::string port = std::to_string(ui.port());
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {"127.0.0.1:" + port, 200},   {"localhost:" + port, 200},    {"LOCALHOST:" + port, 200},
      {"[::1]:" + port, 200},       {"evil.example:" + port, 421}, {"127.0.0.1:1", 421},
      {"127.0.0.1", 421},           {"attacker.localhost:" + port, 421}, {"", 421},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // The guard is checked on the state route, the stream and a page, so it must run before
    // routing.
    for (std::string target : {"/api/state", "/stream.mjpg", "/"}) {
      if (c.status == 200 && target == "/stream.mjpg") continue;  // never ends
      // sendHost is false, so the case's Host header is the only one the request carries.
      auto r = httpRequest(ui.port(), "GET", target, "", {"Host: " + c.host}, false);
      EXPECT_EQ(r.status, c.status) << target;
      // A refused answer must not leak state such as the session id.
      if (c.status != 200) {
        EXPECT_EQ(r.body.find("session_id"), std::string::npos);
      }
    }
  }
  // No Host header at all.
  EXPECT_EQ(httpRequest(ui.port(), "GET", "/api/state", "", {}, false).status, 421);
}

// A POST passes when it has neither Origin nor Referer, or when they name http with a loopback
// host and this port. Any other host or port, "null", https, a userinfo form in Referer, or a
// foreign Origin even next to a good Referer gives 403. On 403 the handler never runs.
TEST(UiGuard, CrossOriginPostsAreRefused) {
  UiServer ui;
  int calls = 0;
  ui.server().SetHostAccessAllowHandler([&] {
    ++calls;
    return okStatus();
  });
  const std::string own = "http://127.0.0.1:" + std::to_string(ui.port());
  struct Case {
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {{}, 202},  // local tools send neither
      {{"Origin: " + own}, 202},
      {{"Origin: http://localhost:" + std::to_string(ui.port())}, 202},
      {{"Referer: " + own + "/"}, 202},
      {{"Origin: http://evil.example"}, 403},
      {{"Origin: http://127.0.0.1:1"}, 403},
      {{"Origin: null"}, 403},
      {{"Origin: https://127.0.0.1:" + std::to_string(ui.port())}, 403},
      {{"Referer: http://evil.example/page"}, 403},
      {{"Referer: http://127.0.0.1:" + std::to_string(ui.port()) + "@evil.example/"}, 403},
      {{"Origin: http://evil.example", "Referer: " + own + "/"}, 403},
  };
  // expectedCalls counts the accepted cases, so each iteration checks the handler ran exactly once
  // per 202 and never on a 403.
  int expectedCalls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.empty() ? "none" : c.headers[0]);
    auto r = httpRequest(ui.port(), "POST", "/api/host/access/allow", "x", c.headers);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 202) ++expectedCalls;
    EXPECT_EQ(calls, expectedCalls);
  }
  // Reading is allowed from anywhere on the right Host; the browser keeps the answer from a foreign page.
  EXPECT_EQ(httpRequest(ui.port(), "GET", "/api/state", "", {"Origin: http://evil.example"}).status, 200);
}

// A second server on the first one's occupied address must fail synchronously from Start, with an
// error text containing "listen tcp", instead of blocking.
TEST(UiServerLifecycle, ListenFailureIsReturnedAtOnce) {
  UiServer first;
  auto second = NewAppServer(discardLogger(), first.addr(), nullptr, {});
  std::stop_source stop;
  auto st = second->Start(stop.get_token());
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().text().find("listen tcp"), std::string::npos) << st.error().text();
}

TEST(UiServerLifecycle, StopReturnsAtOnceWhileAStreamIsOpen) {
  UiServer ui;
  RawConn stream(ui.port());
  stream.sendAll("GET /stream.mjpg HTTP/1.1\r\nHost: " + ui.addr() + "\r\n\r\n");
  ASSERT_FALSE(stream.readSome(std::chrono::seconds(5)).empty());
  RawConn idle(ui.port());  // connected, no request: closed at once on shutdown
  // stop() times request_stop plus the join of the server thread. Staying under 2 s shows shutdown
  // does not wait for the open stream to finish.
  auto took = ui.stop();
  EXPECT_LT(took, std::chrono::seconds(2));
  bool eof = false;
  // A connection that never sent a request sees EOF within 3 s.
  idle.readSome(std::chrono::seconds(3), &eof);
  EXPECT_TRUE(eof);
  // The stream is an active request: it gets the grace period, then is cut.
  eof = false;
  // t0 is taken after stop() has returned. The 4 s lower bound on the stream's close therefore
  // shows the grace period runs on after Start has returned.
  auto t0 = std::chrono::steady_clock::now();
  while (!eof && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10)) {
    stream.readSome(std::chrono::seconds(1), &eof);
  }
  EXPECT_TRUE(eof);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
}

// URL is built from the configured listen address alone; the server is never started here.
TEST(UiServerLifecycle, UrlNamesTheListenAddress) {
  auto s = NewAppServer(discardLogger(), "127.0.0.1:17880", nullptr, {});
  EXPECT_EQ(s->URL(), "http://127.0.0.1:17880/");
}

}  // namespace
}  // namespace korvel

// The account client against a scripted HTTP server, for every status case.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "account/account.h"
#include "core/strings.h"
#include "support.h"

namespace korvel::account {
namespace {

using namespace std::chrono_literals;

// What the scripted server does with one request: an HTTP answer with this status and body, or,
// when silent is set, nothing at all while the connection stays open until the client closes it or
// the server stops.
struct Answer {
  int status = 200;
  std::string body;
  bool silent = false;  // never answer
};

// Serves each request on 127.0.0.1 with the answer the test chooses, one
// connection per request, and keeps every request it saw.
class ScriptedHttp {
 public:
  // The zeroed sin_port asks the kernel for a free loopback port, and getsockname reads back the
  // port it chose. The serving thread starts only after port_ is set, so url() is usable as soon
  // as the constructor returns.
  explicit ScriptedHttp(std::function<Answer(const std::string& request)> answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Setting stop_ ends serve within one 50 ms poll. The join comes before closing the listening
  // socket, so the thread never polls a closed descriptor.
  ~ScriptedHttp() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy under the lock, so a test can read the list while the serving thread still
  // appends to it.
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Serves one request per connection. The 50 ms poll timeout is what lets the loop see stop_
  // while no client connects.
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      // The request is recorded before answer_ runs, so even silent answers show up in requests().
      std::string request = readRequest(conn);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(request);
      }
      const Answer a = answer_(request);
      if (a.silent) {
        // Reads and drops bytes one at a time. The loop ends only when read reports end of stream
        // or an error, or when stop_ is set, so a client that times out or cancels is what frees
        // the server.
        while (!stop_) {
          pollfd q{conn, POLLIN, 0};
          if (::poll(&q, 1, 50) > 0) {
            char c;
            if (::read(conn, &c, 1) <= 0) break;  // the client gave up
          }
        }
      } else {
        // Content-Length together with Connection: close gives the client two ways to find the end
        // of the body. The connection is closed right after the write.
        const std::string response = "HTTP/1.1 " + std::to_string(a.status) + " Scripted\r\nContent-Length: " +
                                     std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n" + a.body;
        (void)!::write(conn, response.data(), response.size());
      }
      ::close(conn);
    }
  }

  // Reads until the headers have ended and the body declared by Content-Length has arrived.
  // Example: if the blank line starts at index 100 and Content-Length is 20, want is 100 + 4 + 20
  // = 124. A quiet 5 s poll or end of stream returns whatever was read so far.
  static std::string readRequest(int conn) {
    std::string data;
    char buf[4096];
    size_t want = std::string::npos;
    while (want == std::string::npos || data.size() < want) {
      pollfd p{conn, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      const ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
      const size_t end = data.find("\r\n\r\n");
      if (end != std::string::npos && want == std::string::npos) {
        size_t length = 0;
        // Headers are split on newlines and trimmed, then the first 15 characters are compared to
        // the name without regard to case. A request with no Content-Length gives length 0, so the
        // request ends at the blank line.
        for (const auto& line : split(data.substr(0, end), '\n')) {
          if (equalFold(trim(line).substr(0, 15), "content-length:")) length = std::stoul(trim(line).substr(15));
        }
        want = end + 4 + length;
      }
    }
    return data;
  }

  std::function<Answer(const std::string&)> answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

// bodyOf gives everything after the blank line that ends the headers. requestLine gives the first
// line, such as "POST /path HTTP/1.1".
std::string bodyOf(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }
std::string requestLine(const std::string& request) { return request.substr(0, request.find("\r\n")); }

// Each case gets its own server. The cases show that a padded api_key is trimmed, that a 201 with
// text after the JSON still succeeds, that a trimmed error body becomes the message, and that an
// empty or blank body gives "api status N". They also expect a key placed after 40000 spaces to be
// unreadable.
TEST(AccountScriptedTest, SignInTurnsEachAnswerIntoItsResult) {
  struct Case {
    Answer answer;
    std::string want;  // the key, or the error text
    bool ok;
  };
  const Case cases[] = {
      {{200, R"({"api_key":" kv_1 ","other":5})"}, "kv_1", true},
      {{201, R"({"api_key":"kv_2"} trailing text)"}, "kv_2", true},
      {{401, "whatever"}, "неверный email или пароль", false},
      {{403, "  account disabled \n"}, "account disabled", false},
      {{500, ""}, "api status 500", false},
      {{502, "   "}, "api status 502", false},
      {{200, R"({"token":"x"})"}, "сервер не вернул api_key", false},
      {{200, R"({"api_key":"   "})"}, "сервер не вернул api_key", false},
      {{200, ""}, "не удалось прочитать ответ сервера", false},
      {{200, "<html>"}, "не удалось прочитать ответ сервера", false},
      {{200, R"({"api_key":5})"}, "не удалось прочитать ответ сервера", false},
      {{200, std::string(40000, ' ') + R"({"api_key":"late"})"}, "не удалось прочитать ответ сервера", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    ScriptedHttp server([&](const std::string&) { return c.answer; });
    // The URL ends in "//" and both credentials carry spaces. The success cases show that sign-in
    // tolerates all of these.
    auto key = backendLogin({}, server.url() + "//", false, "  user@example.org ", " pass ");
    // The streamed text shows the key or the error text, whichever one exists, so a mismatch
    // explains itself.
    ASSERT_EQ(key.ok(), c.ok) << (key.ok() ? *key : key.error().text());
    EXPECT_EQ(c.ok ? *key : key.error().text(), c.want);
  }
}

TEST(AccountScriptedTest, SignInSendsTheTrimmedEmailAndTheUntouchedPassword) {
  ScriptedHttp server([](const std::string&) { return Answer{200, R"({"api_key":"k"})"}; });
  // Despite the leading space and trailing slash, the request path comes out as
  // /api/v1/auth/login. The email is trimmed, but the password keeps its spaces.
  ASSERT_TRUE(backendLogin({}, " " + server.url() + "/ ", false, "  user@example.org ", "  pass  ").ok());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requestLine(requests[0]), "POST /api/v1/auth/login HTTP/1.1");
  EXPECT_NE(toLower(requests[0]).find("content-type: application/json"), std::string::npos);
  EXPECT_EQ(bodyOf(requests[0]), R"({"email":"user@example.org","password":"  pass  "})");

  // Nothing is sent for missing input.
  EXPECT_EQ(backendLogin({}, "  ", false, "a@b", "p").error().text(), "не задан api_url");
  // These inputs fail before any request is made, which the unchanged count of one request below
  // confirms.
  EXPECT_EQ(backendLogin({}, server.url(), false, "  ", "p").error().text(), "введите email и пароль");
  EXPECT_EQ(backendLogin({}, server.url(), false, "a@b", "").error().text(), "введите email и пароль");
  EXPECT_EQ(server.requests().size(), 1u);
}

// An error body of 10000 bytes is cut to 8192 characters by sign-in and to 4096 characters by the
// heartbeat, after its "api status 403: " prefix.
TEST(AccountScriptedTest, ErrorTextIsReadUpToItsLimit) {
  ScriptedHttp server([](const std::string&) { return Answer{403, std::string(10000, 'e')}; });
  auto key = backendLogin({}, server.url(), false, "a@b", "p");
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().text(), std::string(8192, 'e'));

  std::vector<Error> errors;
  std::stop_source stop;
  // No code callback is given. The error callback requests a stop, so the loop ends after its
  // first error.
  runDeviceHeartbeat(stop.get_token(), server.url(), "k", "d", false, nullptr, [&](const Error& e) {
    errors.push_back(e);
    stop.request_stop();
  });
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].text(), "api status 403: " + std::string(4096, 'e'));
}

// Three ways of getting no answer: the 300 ms login timeout, a stop requested after 200 ms, and a
// closed port. Each of them gives an error instead of hanging.
TEST(AccountScriptedTest, SignInFailsCleanlyWithoutAnAnswer) {
  ScriptedHttp silent([](const std::string&) { return Answer{.status = 0, .body = "", .silent = true}; });
  AccountOptions options;
  options.loginTimeout = 300ms;
  auto timedOut = backendLogin({}, silent.url(), false, "a@b", "p", options);
  ASSERT_FALSE(timedOut.ok());
  EXPECT_TRUE(startsWith(timedOut.error().text(), "не удалось подключиться к серверу: ")) << timedOut.error().text();
  EXPECT_TRUE(timedOut.error().is(ErrorKind::DeadlineExceeded));

  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto cancelled = backendLogin(stop.get_token(), silent.url(), false, "a@b", "p");
  canceller.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().is(ErrorKind::Cancelled)) << cancelled.error().text();

  // Nobody listens on a closed port.
  const std::string closed = "http://127.0.0.1:" + std::to_string([] {
    // The server lives only inside the lambda, so its port has stopped listening by the time the
    // URL is built.
    ScriptedHttp gone([](const std::string&) { return Answer{}; });
    return std::stoi(gone.url().substr(gone.url().rfind(':') + 1));
  }());
  auto refused = backendLogin({}, closed, false, "a@b", "p");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(startsWith(refused.error().text(), "не удалось подключиться к серверу: ")) << refused.error().text();
}

TEST(AccountScriptedTest, HeartbeatRegistersAndPassesThePublicCodeAsReceived) {
  std::stop_source stop;
  std::atomic<int> served{0};
  // The first beat returns a code padded with spaces. The second beat requests the stop and
  // answers with an empty body, which makes it the last round.
  ScriptedHttp server([&](const std::string&) {
    if (++served == 1) return Answer{200, R"({"public_code":" 123456789 "})"};
    stop.request_stop();  // the second beat is the last
    return Answer{200, ""};
  });
  AccountOptions options;
  options.interval = 50ms;
  std::vector<std::string> codes;
  std::vector<Error> errors;
  runDeviceHeartbeat(
      stop.get_token(), server.url(), " key ", " dev-1 ", false,
      [&](const std::string& code) { codes.push_back(code); },
      [&](const Error& e) { errors.push_back(e); }, options);
  // An empty 2xx body is no error; only the stop may cut the last beat short.
  for (const Error& e : errors) EXPECT_TRUE(e.is(ErrorKind::Cancelled)) << e.text();
  // The public code reaches the callback exactly as the server sent it, spaces included.
  EXPECT_EQ(codes, std::vector<std::string>{" 123456789 "});
  auto requests = server.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requestLine(requests[0]), "POST /api/v1/devices/register HTTP/1.1");
  // The padded key " key " arrives trimmed in the Bearer header, and " dev-1 " arrives trimmed in
  // the body.
  EXPECT_NE(requests[0].find("Authorization: Bearer key\r\n"), std::string::npos);
  auto body = nlohmann::json::parse(bodyOf(requests[0]));
  EXPECT_EQ(body["device_id"], "dev-1");
  EXPECT_EQ(body["os"], "windows");
  EXPECT_FALSE(body["name"].get<std::string>().empty());
}

// Blank key, device, or URL values must stop both loops before any request is sent. The generic
// lambda counts calls to either callback.
TEST(AccountScriptedTest, LoopsSendNothingWithoutTheirArguments) {
  ScriptedHttp server([](const std::string&) { return Answer{200, "{}"}; });
  int calls = 0;
  auto count = [&](auto&&...) { ++calls; };
  runDeviceHeartbeat({}, server.url(), "key", "  ", false, count, count);
  runDeviceHeartbeat({}, server.url(), " ", "dev", false, count, count);
  runDeviceHeartbeat({}, "", "key", "dev", false, count, count);
  runPolicyRefresh({}, server.url(), "", "dev", false, count, count);
  runPolicyRefresh({}, " / ", "key", "dev", false, count, count);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(server.requests().empty());
}

// An empty device id gives a target with no query string, while "a b&c" is form-encoded as
// a+b%26c. Any parsed object sets Loaded, and fields left out read as false. The 401 case expects
// the text "unauthorized", and bodies that are not an object, or fields that are not booleans, are
// unreadable.
TEST(AccountScriptedTest, PolicyRefreshReadsThePolicy) {
  struct Case {
    std::string deviceID;
    Answer answer;
    std::string wantTarget;
    std::optional<AccountPolicy> want;
    std::string wantError;
  };
  const Case cases[] = {
      {"", {200, "{}"}, "/api/v1/policies/current", AccountPolicy{true, false, false, false, false}, ""},
      {"a b&c", {200, R"({"policy":{"require_confirmation":true,"allow_chat":true,"x":1}})"},
       "/api/v1/policies/current?device_id=a+b%26c", AccountPolicy{true, true, false, true, false}, ""},
      {"d", {200, R"({"policy":{"allow_file_transfer":true,"allow_clipboard_text":true}})"},
       "/api/v1/policies/current?device_id=d", AccountPolicy{true, false, true, false, true}, ""},
      {"d", {401, "no"}, "/api/v1/policies/current?device_id=d", std::nullopt, "unauthorized"},
      {"d", {500, " boom "}, "/api/v1/policies/current?device_id=d", std::nullopt, "api status 500: boom"},
      {"d", {200, "[]"}, "/api/v1/policies/current?device_id=d", std::nullopt, "не удалось прочитать политики"},
      {"d", {200, R"({"policy":{"allow_chat":"yes"}})"}, "/api/v1/policies/current?device_id=d", std::nullopt,
       "не удалось прочитать политики"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.body);
    ScriptedHttp server([&](const std::string&) { return c.answer; });
    std::optional<AccountPolicy> got;
    std::string error;
    std::stop_source stop;
    // Both callbacks request a stop, so each case runs exactly one round and makes exactly one
    // request.
    runPolicyRefresh(
        stop.get_token(), server.url(), "key", c.deviceID, false,
        [&](const AccountPolicy& p) {
          got = p;
          stop.request_stop();
        },
        [&](const Error& e) {
          error = e.text();
          stop.request_stop();
        });
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(requestLine(server.requests()[0]), "GET " + c.wantTarget + " HTTP/1.1");
    EXPECT_EQ(error, c.wantError);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->Loaded, c.want->Loaded);
      EXPECT_EQ(got->RequireConfirmation, c.want->RequireConfirmation);
      EXPECT_EQ(got->AllowFileTransfer, c.want->AllowFileTransfer);
      EXPECT_EQ(got->AllowChat, c.want->AllowChat);
      EXPECT_EQ(got->AllowClipboardText, c.want->AllowClipboardText);
    }
  }
}

// A 401 does not end the loop: each round reports it again, until the third error requests the
// stop.
TEST(AccountScriptedTest, UnauthorizedPolicyIsReportedOnEveryRound) {
  ScriptedHttp server([](const std::string&) { return Answer{401, ""}; });
  AccountOptions options;
  options.interval = 30ms;
  std::vector<std::string> errors;
  std::stop_source stop;
  runPolicyRefresh(stop.get_token(), server.url(), "key", "dev", false, nullptr, [&](const Error& e) {
    errors.push_back(e.text());
    if (errors.size() == 3) stop.request_stop();
  }, options);
  EXPECT_EQ(errors, (std::vector<std::string>{"unauthorized", "unauthorized", "unauthorized"}));
}

}  // namespace
}  // namespace korvel::account

// The signalling client against a scripted WebSocket server, for the faults a
// real service does not produce on demand.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <functional>
#include <thread>

#include "signal/client.h"
#include "support.h"

namespace korvel::signalling {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using WebSocket = websocket::stream<tcp::socket>;
using namespace std::chrono_literals;

// Accepts one WebSocket connection on 127.0.0.1 and runs `script` on it in a
// thread. Script failures (the client went away) end the script quietly.
class ScriptedServer {
 public:
  // Tests the signalling client against a one-connection WebSocket server whose behaviour each
  // test scripts. ScriptedServer binds a loopback port and, on its own thread, accepts one TCP
  // connection and reads the HTTP upgrade request. It records the request's header names under a
  // mutex, completes the handshake, and hands the stream to the script. finished() turns true once
  // the script returns or throws. Because the destructor joins that thread, tests declare the
  // client after the server: the client is then destroyed first and the script's blocking read
  // fails. CapturedLog gathers logger lines so tests can count the matching ones.
  explicit ScriptedServer(std::function<void(WebSocket&)> script)
      : acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    // Port 0 lets the system pick a free port, which url() reads back. The acceptor is listening
    // before the thread starts, so a client that dials right after construction waits in the
    // backlog instead of being refused.
    thread_ = std::thread([this, script = std::move(script)] {
      try {
        tcp::socket socket(ioc_);
        acceptor_.accept(socket);
        boost::beast::flat_buffer buffer;
        http::request<http::string_body> upgrade;
        // The upgrade request is read separately, before accept, so that its header names can be
        // captured; accept(upgrade) then completes the handshake from the request already read.
        http::read(socket, buffer, upgrade);
        {
          std::lock_guard lock(mu_);
          for (const auto& field : upgrade) headers_.push_back(std::string(field.name_string()));
        }
        WebSocket ws(std::move(socket));
        ws.accept(upgrade);
        script(ws);
      } catch (const std::exception&) {
      }
      // Reached on both the normal path and the exception path, so tests can see that the server
      // side of the connection has ended.
      finished_ = true;
    });
  }
  // Blocks until the script thread returns or throws.
  ~ScriptedServer() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    thread_.join();
  }
  // Reads back the port the system assigned to the acceptor.
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/ws"; }
  bool finished() const { return finished_; }
  // Header names of the upgrade request, in order.
  std::vector<std::string> headers() {
    std::lock_guard lock(mu_);
    return headers_;
  }

 private:
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> finished_{false};
  std::mutex mu_;
  std::vector<std::string> headers_;
};

// Each message goes out as one text frame.
void sendText(WebSocket& ws, const std::string& text) {
  ws.text(true);
  ws.write(net::buffer(text));
}

// A logger whose lines the test can read.
struct CapturedLog {
  std::mutex mu;
  std::vector<std::string> lines;
  // The sink captures this. The mutex member makes the struct neither copyable nor movable, so the
  // captured pointer stays valid for the struct's lifetime. The sink may run on the client's
  // threads, which is why it locks.
  std::shared_ptr<Logger> logger = std::make_shared<Logger>(
      LogLevel::Debug, std::vector<Logger::Sink>{[this](std::string_view line) {
        std::lock_guard lock(mu);
        lines.emplace_back(line);
      }});
  size_t count(const std::string& needle) {
    std::lock_guard lock(mu);
    size_t n = 0;
    // Counts the lines that contain needle, at most once per line.
    for (const auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
};

// The server sends a text ping envelope every 50 ms but never reads, so the client's WebSocket
// pings, sent every 100 ms, go unanswered. With a 600 ms read timeout the client must fail with
// DeadlineExceeded even though data keeps arriving.
TEST(SignalClientFaultTest, ReadFailsWhenPingsGoUnanswered) {
  // The server keeps talking but never reads, so it never answers a ping.
  std::atomic<bool> stop{false};
  ScriptedServer server([&](WebSocket& ws) {
    while (!stop) {
      sendText(ws, R"({"type":"ping"})");
      std::this_thread::sleep_for(50ms);
    }
  });
  ClientOptions options;
  options.readTimeout = 600ms;
  options.pingInterval = 100ms;
  const auto started = std::chrono::steady_clock::now();
  auto c = Dial({}, server.url(), false, discardLogger(), options);
  ASSERT_TRUE(c.ok()) << c.error().text();
  auto err = (*c)->Errors().popFor(15s);
  // The script loop ends only on this flag or on a write error. The flag is set before any
  // assertion can return early and leave the destructor waiting.
  stop = true;
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->is(ErrorKind::DeadlineExceeded)) << err->text();
  // The error cannot arrive before one full read timeout has passed since dialling.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms);
  EXPECT_TRUE(testing::waitFor([&] { return (*c)->Read().closed(); }, 15s));
  // Messages read before the deadline are still delivered; then the end.
  size_t delivered = 0;
  while ((*c)->Read().tryPop()) ++delivered;
  // Envelopes received before the deadline stay in the read queue after it closes.
  EXPECT_GT(delivered, 0u);
  EXPECT_FALSE((*c)->Write(Envelope{"pong", "1", ""}).ok());
}

TEST(SignalClientFaultTest, PongsKeepTheConnectionAlive) {
  // Beast's read answers control pings by itself while it waits for a data frame, so this script
  // answers the pings without sending any data.
  ScriptedServer server([](WebSocket& ws) {
    boost::beast::flat_buffer buffer;
    ws.read(buffer);  // answers pings while waiting; ends when the client closes
  });
  // Many pings fit into one read deadline, so a slow machine cannot make
  // every pong late; the connection must outlive several deadlines.
  ClientOptions options;
  options.readTimeout = 1500ms;
  options.pingInterval = 100ms;
  auto c = Dial({}, server.url(), false, discardLogger(), options);
  ASSERT_TRUE(c.ok()) << c.error().text();
  // 4500 ms spans three 1500 ms read timeouts with no error reported.
  EXPECT_FALSE((*c)->Errors().popFor(4500ms).has_value());
  EXPECT_FALSE((*c)->Read().closed());
  EXPECT_TRUE((*c)->Close().ok());
}

// Normal and going-away closes end the stream silently, while internal_error is reported as one
// error. Each case starts its own server.
TEST(SignalClientFaultTest, CloseStatusDecidesWhetherAnErrorIsReported) {
  struct Case {
    websocket::close_code code;
    bool reported;
  };
  for (const Case& c : {Case{websocket::close_code::normal, false}, Case{websocket::close_code::going_away, false},
                        Case{websocket::close_code::internal_error, true}}) {
    SCOPED_TRACE(static_cast<int>(c.code));
    ScriptedServer server([&](WebSocket& ws) {
      sendText(ws, R"({"type":"host_allow","session_id":"1"})");
      ws.close(c.code);
    });
    auto client = Dial({}, server.url(), false, discardLogger());
    ASSERT_TRUE(client.ok()) << client.error().text();
    auto e = (*client)->Read().popFor(15s);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->Type, "host_allow");
    // After the one envelope, popFor comes back empty because the queue has closed. drained
    // confirms that the queue is both closed and empty.
    EXPECT_FALSE((*client)->Read().popFor(15s).has_value());
    EXPECT_TRUE((*client)->Read().drained());
    EXPECT_EQ((*client)->Errors().pop().has_value(), c.reported);
    EXPECT_FALSE((*client)->Errors().pop().has_value());  // at most one, then closed
  }
}

// The truncated middle message fails to decode. The client logs one warning, skips it, and still
// delivers the messages before and after it in order, with no read error.
TEST(SignalClientFaultTest, MalformedMessageIsLoggedAndSkipped) {
  ScriptedServer server([](WebSocket& ws) {
    sendText(ws, R"({"type":"offer","session_id":"7","payload":{"sdp":"a"}})");
    sendText(ws, R"({"type":"offer",)");
    sendText(ws, R"({"type":"answer","session_id":"7"})");
    boost::beast::flat_buffer buffer;
    ws.read(buffer);
  });
  CapturedLog log;
  auto c = Dial({}, server.url(), false, log.logger);
  ASSERT_TRUE(c.ok()) << c.error().text();
  auto first = (*c)->Read().popFor(15s);
  auto second = (*c)->Read().popFor(15s);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->Type, "offer");
  // The payload is kept as raw JSON text, exactly as it was received.
  EXPECT_EQ(first->Payload, R"({"sdp":"a"})");
  EXPECT_EQ(second->Type, "answer");
  EXPECT_EQ(log.count("failed to decode signalling message"), 1u);
  EXPECT_EQ(log.count("level=WARN"), 1u);
  EXPECT_FALSE((*c)->Errors().tryPop().has_value());
}

// After Close, a write fails with a fixed message and a second Close still succeeds. The server
// counts received frames to show that the refused write never went out.
TEST(SignalClientFaultTest, WriteAfterCloseAndCloseTwice) {
  std::atomic<int> received{0};
  ScriptedServer server([&](WebSocket& ws) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      ws.read(buffer);
      // Each frame is consumed so the buffer does not keep growing across reads.
      buffer.consume(buffer.size());
      ++received;
    }
  });
  auto c = Dial({}, server.url(), false, discardLogger());
  ASSERT_TRUE(c.ok()) << c.error().text();
  ASSERT_TRUE((*c)->Write(Envelope{"pong", "1", ""}).ok());
  // Waiting for the server's count makes sure the first write has arrived before Close.
  EXPECT_TRUE(testing::waitFor([&] { return received == 1; }, 15s));
  EXPECT_TRUE((*c)->Close().ok());
  auto st = (*c)->Write(Envelope{"pong", "1", ""});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "signalling connection is closed");
  EXPECT_TRUE((*c)->Close().ok());
  // The connection drops without a close frame; the server's read fails.
  EXPECT_TRUE(testing::waitFor([&] { return server.finished(); }, 15s));
  // Checked only after the server's read loop has ended, so no late frame can still arrive.
  EXPECT_EQ(received, 1);
  EXPECT_TRUE(testing::waitFor([&] { return (*c)->Read().drained(); }, 15s));
  // A local Close leaves nothing in the error queue.
  EXPECT_FALSE((*c)->Errors().pop().has_value());
}

// The upgrade must carry exactly these five headers in this order. No origin, user-agent,
// subprotocol or extension header is sent.
TEST(SignalClientFaultTest, UpgradeCarriesNoExtraHeaders) {
  ScriptedServer server([](WebSocket& ws) {
    boost::beast::flat_buffer buffer;
    ws.read(buffer);
  });
  auto c = Dial({}, server.url(), false, discardLogger());
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(server.headers(),
            (std::vector<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key", "Sec-WebSocket-Version"}));
}

// With a read queue of two, the client stops taking messages once the queue is full. All twenty
// envelopes still arrive in order as the test pops them.
TEST(SignalClientFaultTest, FullQueueHoldsMessagesBackWithoutLosingAny) {
  ScriptedServer server([](WebSocket& ws) {
    for (int i = 0; i < 20; ++i) sendText(ws, R"({"type":"ice","session_id":")" + std::to_string(i) + "\"}");
    boost::beast::flat_buffer buffer;
    ws.read(buffer);
  });
  ClientOptions options;
  options.readQueueCapacity = 2;
  auto c = Dial({}, server.url(), false, discardLogger(), options);
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_TRUE(testing::waitFor([&] { return (*c)->Read().size() == 2; }, 15s));
  // The pause would let a reader that drops messages overflow the queue, and the size check would
  // catch that.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ((*c)->Read().size(), 2u);  // the reader waits instead of dropping
  for (int i = 0; i < 20; ++i) {
    auto e = (*c)->Read().popFor(15s);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->SessionID, std::to_string(i));
  }
}

TEST(SignalClientFaultTest, IncomingMessageOverTheLimitIsAReadError) {
  ScriptedServer server([](WebSocket& ws) {
    // The frame is over 2000 bytes against a 1024-byte limit.
    sendText(ws, "{\"type\":\"offer\",\"payload\":\"" + std::string(2000, 'x') + "\"}");
    boost::beast::flat_buffer buffer;
    ws.read(buffer);
  });
  ClientOptions options;
  options.maxMessageBytes = 1024;
  auto c = Dial({}, server.url(), false, discardLogger(), options);
  ASSERT_TRUE(c.ok()) << c.error().text();
  auto err = (*c)->Errors().popFor(15s);
  ASSERT_TRUE(err.has_value());
  // The error text names the configured limit.
  EXPECT_NE(err->text().find("larger than 1024"), std::string::npos) << err->text();
  // The oversized message is not delivered, and the stream then ends.
  EXPECT_FALSE((*c)->Read().popFor(15s).has_value());
}

// The first Dial is bounded by a 300 ms handshake timeout and must report DeadlineExceeded. The
// second uses default options and is stopped from another thread after 200 ms, so it must report
// Cancelled.
TEST(SignalClientFaultTest, DialGivesUpOnASilentServerAndOnCancel) {
  // A listening socket that is never accepted: TCP connects, the upgrade
  // never gets an answer.
  net::io_context ioc;
  tcp::acceptor silent(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  const std::string url = "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/ws";

  ClientOptions options;
  options.handshakeTimeout = 300ms;
  auto timedOut = Dial({}, url, false, discardLogger(), options);
  ASSERT_FALSE(timedOut.ok());
  EXPECT_TRUE(timedOut.error().is(ErrorKind::DeadlineExceeded)) << timedOut.error().text();

  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto cancelled = Dial(stop.get_token(), url, false, discardLogger());
  canceller.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().is(ErrorKind::Cancelled)) << cancelled.error().text();

  // A non-WebSocket scheme, a URL without a host, and a string that is not a URL all fail in Dial.
  for (const char* bad : {"http://127.0.0.1/ws", "ws://", "not a url"}) {
    EXPECT_FALSE(Dial({}, bad, false, discardLogger()).ok()) << bad;
  }
}

}  // namespace
}  // namespace korvel::signalling

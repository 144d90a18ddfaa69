// Beast lives in this translation unit only. One io thread runs every socket
// and the hub (so the hub needs no locks); account requests, whose password
// hashing is slow on purpose, run on a small worker pool.
#include "service.h"

#include <csignal>
#include <deque>
#include <optional>
#include <type_traits>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "api.h"
#include "core/format.h"

namespace korvel::server {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

// Bounds the TLS handshake, each request read and each response write. When it expires the
// operation fails and the session ends.
constexpr auto kRequestTimeout = std::chrono::seconds(30);
// A larger body makes the parser fail with body_limit, which is answered with 413.
constexpr std::size_t kMaxRequestBody = 64 * 1024;
// A connection that does not take its messages is dropped rather than
// buffered without end.
constexpr std::size_t kMaxQueuedBytes = 8 * 1024 * 1024;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

std::string endpointText(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

// Shared by every connection; lives as long as runService.
struct Context {
  // All members are references to objects on runService's stack, so every session depends on
  // ioc.run not having returned.
  Store& store;
  std::shared_ptr<Logger> log;
  Hub& hub;
  net::io_context& ioc;
  net::thread_pool& pool;
  const ServiceOptions& options;
};

// Each pending handler captures a shared_ptr, and the hub receives one from open, which together
// keep the session alive. Outgoing text is queued and written one message at a time, since only
// one write may be in flight on the stream.
template <typename Stream>
class WsSession final : public HubConnection, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  WsSession(Context& ctx, Stream&& stream, std::string remote)
      : ctx_(ctx), ws_(std::move(stream)), remote_(std::move(remote)) {}

  void run(http::request<http::string_body> req) {
    // Clears the HTTP-phase deadline so the websocket timeouts take over. A peer silent for 120
    // seconds is dropped.
    beast::get_lowest_layer(ws_).expires_never();
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.idle_timeout = std::chrono::seconds(120);
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "korvel-server"); }));
    // A message over maxMessageBytes (1048576 by default) fails the read with message_too_big.
    ws_.read_message_max(ctx_.options.maxMessageBytes);
    // The upgrade request was already read by HttpSession and is handed over whole.
    ws_.async_accept(req, [self = this->shared_from_this()](error_code ec) { self->onAccept(ec); });
  }

  // Ignored once closing or failed. A write starts only when the queue goes from empty to one
  // entry; otherwise onWrite continues the chain. Three sends in a row start one write, and two
  // entries wait. The message that pushes the total past the limit drops the connection.
  void send(std::string text) override {
    if (closing_ || failed_) return;
    queuedBytes_ += text.size();
    queue_.push_back(std::move(text));
    if (queuedBytes_ > kMaxQueuedBytes) {
      ctx_.log->warn("dropping connection that does not read", {{"remote", remote_}});
      fail();
      return;
    }
    if (queue_.size() == 1) writeNext();
  }

  // With writes pending, onWrite closes after the last one. A second call does nothing.
  void closeAfterSend() override {
    if (closing_) return;
    closing_ = true;
    if (queue_.empty()) closeNow();
  }

  std::string remoteAddress() const override { return remote_; }

 private:
  // The hub hears of the connection only after a successful upgrade, so on failure id_ stays 0 and
  // leaveHub does nothing. text(true) makes every outgoing frame a text frame.
  void onAccept(error_code ec) {
    if (ec) {
      ctx_.log->debug("websocket upgrade failed", {{"remote", remote_}, {"error", ec.message()}});
      return;
    }
    ws_.text(true);
    id_ = ctx_.hub.open(this->shared_from_this());
    readNext();
  }

  void readNext() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](error_code ec, std::size_t) { self->onRead(ec); });
  }

  // Any read error, including the peer closing, a timeout or the socket dropped by fail, ends the
  // read loop and tells the hub once.
  void onRead(error_code ec) {
    if (ec) {
      if (ec == websocket::error::message_too_big) {
        ctx_.log->warn("message over the size limit", {{"remote", remote_}, {"limit", ctx_.options.maxMessageBytes}});
      }
      leaveHub();
      return;
    }
    // Copied out because the buffer is emptied and reused by the next read.
    const std::string text = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    ctx_.hub.message(id_, text);
    readNext();
  }

  void writeNext() {
    ws_.async_write(net::buffer(queue_.front()),
                    [self = this->shared_from_this()](error_code ec, std::size_t) { self->onWrite(ec); });
  }

  // The entry is removed and its bytes subtracted only after the write completes, because the
  // write used queue_.front().
  void onWrite(error_code ec) {
    if (ec) {
      fail();
      return;
    }
    queuedBytes_ -= queue_.front().size();
    queue_.pop_front();
    if (!queue_.empty()) {
      writeNext();
    } else if (closing_) {
      closeNow();
    }
  }

  // After the close handshake succeeds or fails, the TCP socket is closed as well.
  void closeNow() {
    ws_.async_close(websocket::close_code::normal, [self = this->shared_from_this()](error_code) {
      error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().close(ignored);
    });
  }

  // Drops the socket; the pending read then fails and the hub hears of it.
  void fail() {
    // Once failed_ is set, anything the hub sends before the read error arrives is dropped by
    // send.
    failed_ = true;
    queue_.clear();
    queuedBytes_ = 0;
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  // left_ keeps the hub from hearing closed twice for one id.
  void leaveHub() {
    if (left_ || id_ == 0) return;
    left_ = true;
    ctx_.hub.closed(id_);
  }

  Context& ctx_;
  websocket::stream<Stream> ws_;
  std::string remote_;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
  // The sum of the sizes in queue_, compared against kMaxQueuedBytes.
  std::size_t queuedBytes_ = 0;
  std::uint64_t id_ = 0;
  bool closing_ = false;
  bool failed_ = false;
  bool left_ = false;
};

// Serves keep-alive HTTP requests on one connection. On an upgrade to "/ws" it moves its stream
// into a WsSession and does no more work.
template <typename Stream>
class HttpSession final : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(Context& ctx, Stream&& stream, std::string remote)
      : ctx_(ctx), stream_(std::move(stream)), remote_(std::move(remote)) {}

  void run() {
    // Chosen at compile time: TLS streams handshake first, under the request timeout.
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      beast::get_lowest_layer(stream_).expires_after(kRequestTimeout);
      stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](error_code ec) {
        if (ec) {
          self->ctx_.log->debug("tls handshake failed", {{"remote", self->remote_}, {"error", ec.message()}});
          return;
        }
        self->readRequest();
      });
    } else {
      readRequest();
    }
  }

 private:
  void readRequest() {
    // A request_parser handles one message, so a new one is made for each request, with limits of
    // 64 KiB for the body and 16 KiB for the header.
    parser_.emplace();
    parser_->body_limit(kMaxRequestBody);
    parser_->header_limit(16 * 1024);
    beast::get_lowest_layer(stream_).expires_after(kRequestTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](error_code ec, std::size_t) { self->onRequest(ec); });
  }

  void onRequest(error_code ec) {
    // The client closed cleanly between requests, so only our sending side is shut.
    if (ec == http::error::end_of_stream) return close();
    if (ec) {
      // Other read errors end the session without a reply, except an oversized body, which gets a
      // 413 and the connection closed.
      if (ec == http::error::body_limit) {
        respond(ApiResponse{413, "application/json", "{\"error\":\"request body too large\"}"}, false);
      }
      return;
    }
    auto req = parser_->release();
    if (websocket::is_upgrade(req)) {
      const std::string target(req.target());
      // The query is ignored, so "/ws?x=1" is accepted. An upgrade to any other path gets 404.
      if (target.substr(0, target.find('?')) != "/ws") {
        respond(ApiResponse{404, "application/json", "{\"error\":\"not found\"}"}, false);
        return;
      }
      std::make_shared<WsSession<Stream>>(ctx_, std::move(stream_), remote_)->run(std::move(req));
      return;
    }
    // Built from copied values so the worker thread never touches the session's stream or parser.
    ApiRequest api{std::string(req.method_string()), std::string(req.target()),
                   std::string(req[http::field::authorization]), std::move(req.body()), remote_};
    const bool keepAlive = req.keep_alive();
    // handleApi runs on the pool because password hashing is slow. The reply is posted back to the
    // io thread, the only one that uses stream_. Capturing self keeps the session alive across
    // both hops.
    net::post(ctx_.pool, [self = this->shared_from_this(), api = std::move(api), keepAlive] {
      ApiResponse res = handleApi(self->ctx_.store, *self->ctx_.log, api);
      net::post(self->ctx_.ioc, [self, res = std::move(res), keepAlive] { self->respond(res, keepAlive); });
    });
  }

  void respond(const ApiResponse& r, bool keepAlive) {
    // 11 means HTTP/1.1.
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(r.status), 11);
    res->set(http::field::server, "korvel-server");
    res->set(http::field::content_type, r.contentType);
    res->set(http::field::cache_control, "no-store");
    res->keep_alive(keepAlive);
    res->body() = r.body;
    res->prepare_payload();
    beast::get_lowest_layer(stream_).expires_after(kRequestTimeout);
    // Capturing res keeps the response alive until the write completes. After writing, the session
    // either closes or reads the next request.
    http::async_write(stream_, *res, [self = this->shared_from_this(), res, keepAlive](error_code ec, std::size_t) {
      if (ec || !keepAlive) return self->close();
      self->readRequest();
    });
  }

  // Only the sending side is shut down. The session and its socket go away when the last handler
  // releases them.
  void close() {
    error_code ignored;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  Context& ctx_;
  Stream stream_;
  std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

// Accepts until the acceptor is closed. operation_aborted, caused by the close at shutdown, ends
// the loop, while other accept errors are skipped. Whether tls_ is set decides between the TLS and
// plain session types.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(Context& ctx, tcp::acceptor& acceptor, ssl::context* tls) : ctx_(ctx), acceptor_(acceptor), tls_(tls) {}

  void accept() {
    acceptor_.async_accept(ctx_.ioc, [self = shared_from_this()](error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted) return;
      if (!ec) self->start(std::move(socket));
      self->accept();
    });
  }

 private:
  void start(tcp::socket socket) {
    error_code ec;
    // Fails when the peer has already gone, which gives "unknown".
    const auto peer = socket.remote_endpoint(ec);
    const std::string remote = ec ? "unknown" : endpointText(peer);
    if (tls_ != nullptr) {
      std::make_shared<HttpSession<TlsStream>>(ctx_, TlsStream(std::move(socket), *tls_), remote)->run();
    } else {
      std::make_shared<HttpSession<PlainStream>>(ctx_, PlainStream(std::move(socket)), remote)->run();
    }
  }

  Context& ctx_;
  tcp::acceptor& acceptor_;
  ssl::context* tls_;
};

// "HOST:PORT", "[v6]:PORT" or ":PORT".
bool splitHostPort(const std::string& text, std::string* host, std::string* port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  *host = text.substr(0, colon);
  *port = text.substr(colon + 1);
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
  if (host->empty()) *host = "0.0.0.0";
  return !port->empty();
}

// Re-arms after every tick. The timer and hub are captured by reference and both live in
// runService. Cancelling at shutdown reports an error, which stops the chain.
void schedulePing(net::steady_timer& timer, Hub& hub, std::chrono::seconds every) {
  timer.expires_after(every);
  timer.async_wait([&timer, &hub, every](error_code ec) {
    if (ec) return;
    hub.pingAll();
    schedulePing(timer, hub, every);
  });
}

}  // namespace

int runService(Store& store, std::shared_ptr<Logger> logger, const ServiceOptions& options) {
  std::string host, port;
  if (!splitHostPort(options.listen, &host, &port)) {
    logger->error("invalid listen address", {{"listen", options.listen}});
    return 2;
  }
  std::optional<ssl::context> tls;
  // TLS is used when either file is set. A missing one then fails to load and the function returns
  // 1.
  if (!options.tlsCert.empty() || !options.tlsKey.empty()) {
    tls.emplace(ssl::context::tls_server);
    // SSL 2 and 3 and TLS 1.0 and 1.1 are refused.
    tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    error_code ec;
    tls->use_certificate_chain_file(options.tlsCert, ec);
    if (!ec) tls->use_private_key_file(options.tlsKey, ssl::context::pem, ec);
    if (ec) {
      logger->error("cannot load TLS certificate", {{"cert", options.tlsCert}, {"key", options.tlsKey},
                                                    {"error", ec.message()}});
      return 1;
    }
  }

  // The concurrency hint of 1 matches the single thread that calls run. Two pool threads run
  // account requests.
  net::io_context ioc{1};
  net::thread_pool pool(2);
  Hub hub(store, logger, options.hub);
  Context ctx{store, logger, hub, ioc, pool, options};

  tcp::acceptor acceptor(ioc);
  error_code ec;
  tcp::resolver resolver(ioc);
  // Passive resolution suits binding, and only the first endpoint is used.
  auto endpoints = resolver.resolve(host, port, tcp::resolver::passive, ec);
  if (ec || endpoints.empty()) {
    logger->error("cannot resolve listen address", {{"listen", options.listen}, {"error", ec.message()}});
    return 1;
  }
  const tcp::endpoint endpoint = *endpoints.begin();
  acceptor.open(endpoint.protocol(), ec);
  // Lets a restarted server bind while the previous one's connections linger.
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    logger->error("cannot listen", {{"listen", options.listen}, {"error", ec.message()}});
    return 1;
  }

  std::make_shared<Listener>(ctx, acceptor, tls ? &*tls : nullptr)->accept();
  net::steady_timer pingTimer(ioc);
  schedulePing(pingTimer, hub, options.pingInterval);
  net::signal_set signals(ioc, SIGINT, SIGTERM);
  // Closing the acceptor ends the Listener loop and cancelling the timer ends the pings. ioc.stop
  // makes run return, after which pool.join waits for account requests in progress.
  signals.async_wait([&](error_code, int sig) {
    logger->info("shutting down", {{"signal", sig}});
    error_code ignored;
    acceptor.close(ignored);
    pingTimer.cancel();
    ioc.stop();
  });

  // Reports the bound port, which is the real one when port 0 was asked for.
  logger->info("listening", {{"address", endpointText(acceptor.local_endpoint())}, {"tls", tls.has_value()}});
  ioc.run();
  pool.join();
  return 0;
}

}  // namespace korvel::server

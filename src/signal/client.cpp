// The WebSocket machinery lives in this one translation unit: Beast is slow to
// compile and nothing outside needs to see it.
//
// Threads of one client: a private io_context thread runs every socket
// operation, so the stream is only ever touched from there; the read loop is
// a plain thread that asks for one message at a time and may block on a full
// envelope queue; writers block in Write until their frame is out.
#include "signal/client.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/format.h"
#include "core/url.h"

namespace korvel::signalling {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

// Formats a timeout for error texts: whole seconds as "10s", anything else in milliseconds, so
// 1500 stays "1500ms" and 0 gives "0s".
std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

struct Target {
  bool tls = false;
  std::string hostHeader;  // host[:port] exactly as in the URL
  std::string hostname;
  std::string port;
  std::string path;  // request target
};

// Accepts only ws and wss URLs with a host and no userinfo; the port defaults by scheme to 80 or
// 443, while hostHeader keeps the host as written, with or without a port, for the upgrade
// request.
Result<Target> parseTarget(const std::string& url) {
  auto u = parseURL(url);
  if (!u) return u.error();
  Target t;
  if (u->scheme == "ws") t.tls = false;
  else if (u->scheme == "wss") t.tls = true;
  else return Error(format("malformed ws or wss URL %q", url));
  if (u->hasUserinfo) return Error(format("user information is not allowed in signalling URL %q", url));
  t.hostname = u->hostname();
  if (t.hostname.empty()) return Error(format("malformed ws or wss URL %q: no host", url));
  t.hostHeader = u->host;
  t.port = u->port();
  if (t.port.empty()) t.port = t.tls ? "443" : "80";
  t.path = u->requestURI();
  return t;
}

// A one-shot completion that a blocked caller waits for.
struct Completion {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  error_code ec;

  void complete(error_code e) {
    std::lock_guard lock(mu);
    ec = e;
    done = true;
    cv.notify_all();
  }
  // Blocks without a limit until complete has run; the caller depends on the posted operation
  // finishing.
  error_code wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
    return ec;
  }
  // False when `timeout` passed first.
  bool waitFor(std::chrono::milliseconds timeout, error_code* out) {
    std::unique_lock lock(mu);
    // On timeout *out is left unchanged and the completion stays pending; a later complete still
    // works on it because the callers share ownership with the handler.
    if (!cv.wait_for(lock, timeout, [&] { return done; })) return false;
    *out = ec;
    return true;
  }
};

template <bool Tls>
class WebSocketClient final : public Client {
  using Layer = std::conditional_t<Tls, ssl::stream<tcp::socket>, tcp::socket>;
  using Stream = websocket::stream<Layer>;

 public:
  // The io thread starts in the constructor, and the work guard keeps run() from returning while
  // nothing is pending; the error queue holds one item, so only the first reported failure is
  // kept.
  WebSocketClient(std::shared_ptr<Logger> logger, const ClientOptions& options, bool insecureTLS)
      : log_(logger ? std::move(logger) : discardLogger()),
        opt_(options),
        sslCtx_(ssl::context::tls_client),
        resolver_(ioc_),
        dialTimer_(ioc_),
        readDeadline_(ioc_),
        pingTimer_(ioc_),
        pingDeadline_(ioc_),
        work_(net::make_work_guard(ioc_)),
        readQ_(options.readQueueCapacity),
        errQ_(1) {
    if constexpr (Tls) {
      if (insecureTLS) {
        // verify_none turns off certificate checks entirely; otherwise the system trust roots are
        // loaded and the peer must present a valid chain, with the host name check added in
        // dialSteps.
        sslCtx_.set_verify_mode(ssl::verify_none);
      } else {
        sslCtx_.set_default_verify_paths();
        sslCtx_.set_verify_mode(ssl::verify_peer);
      }
      ws_ = std::make_unique<Stream>(ioc_, sslCtx_);
    } else {
      (void)insecureTLS;
      ws_ = std::make_unique<Stream>(ioc_);
    }
    ioThread_ = std::thread([this] { ioc_.run(); });
  }

  // Close comes first so the read loop sees the stop and can be joined; the work guard is dropped
  // and the io context stopped only afterwards, because the read loop and Close still post work to
  // the io thread.
  ~WebSocketClient() override {
    (void)Close();
    if (readThread_.joinable()) readThread_.join();
    work_.reset();
    ioc_.stop();
    if (ioThread_.joinable()) ioThread_.join();
  }

  // Runs the whole dial on the io thread and waits for it.
  Status connect(std::stop_token stop, const std::string& url, const Target& target) {
    // The result stays empty on success; both objects are shared with the io-thread handlers.
    auto result = std::make_shared<std::optional<Status>>();
    auto completion = std::make_shared<Completion>();
    net::post(ioc_, [this, target, result, completion] {
      dialing_ = true;
      dialTimer_.expires_after(opt_.handshakeTimeout);
      // dialing_ is checked because the timer may already have fired when the dial finished;
      // aborting closes the socket so the pending coroutine step fails.
      dialTimer_.async_wait([this](error_code ec) {
        if (ec || !dialing_) return;
        dialTimedOut_ = true;
        abortDial();
      });
      net::co_spawn(ioc_, dialSteps(target),
                    [this, result, completion](std::exception_ptr failure, std::string) {
                      // Runs once the coroutine ends, either way; a system_error keeps its code
                      // and the phase text added by dialSteps, and any other exception maps to
                      // fault.
                      dialing_ = false;
                      dialTimer_.cancel();
                      error_code ec;
                      if (failure) {
                        try {
                          std::rethrow_exception(failure);
                        } catch (const boost::system::system_error& e) {
                          ec = e.code();
                          *result = Error(e.what());
                        } catch (const std::exception& e) {
                          ec = net::error::fault;
                          *result = Error(e.what());
                        }
                      }
                      completion->complete(ec);
                    });
    });
    {
      // While the caller waits, a stop request posts an abort to the io thread; the callback is
      // destroyed before the flags are read, so it cannot fire afterwards.
      std::stop_callback onStop(stop, [this] {
        net::post(ioc_, [this] {
          if (!dialing_) return;
          dialCancelled_ = true;
          abortDial();
        });
      });
      completion->wait();
    }
    // Cancellation and timeout are tested before the step error because both make the running step
    // fail on a closed socket; the flags tell which of them caused it.
    if (dialCancelled_) return errorf("dial %s: %w", url, Error::cancelled());
    if (dialTimedOut_) {
      return Error(format("dial %s: handshake timed out after %s", url, durationText(opt_.handshakeTimeout)),
                   ErrorKind::DeadlineExceeded);
    }
    if (result->has_value() && !result->value()) return Error(format("dial %s: %s", url, result->value().error().text()));
    return okStatus();
  }

  // Starts the read loop and the keep-alive once the connection is up.
  void start() {
    // Only the io thread touches the stream, so its settings and timers are set there; this post
    // runs before the read thread's first posted read, since one thread runs posted handlers in
    // order.
    net::post(ioc_, [this] {
      ws_->text(true);
      ws_->read_message_max(opt_.maxMessageBytes);
      // Only pongs move the read deadline, so a service that stops answering pings is caught even
      // while ordinary messages keep arriving.
      ws_->control_callback([this](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::pong) armReadDeadline();
      });
      armReadDeadline();
      armPingTimer();
    });
    readThread_ = std::thread([this] { readLoop(); });
  }

  Status Write(const Envelope& e) override {
    std::lock_guard lock(writeMu_);
    // After Close no frame is posted at all.
    if (done_.stop_requested()) return Error("signalling connection is closed", ErrorKind::Closed);
    if (writeBroken_) return *writeBroken_;
    auto text = EncodeEnvelope(e);
    if (!text) return text.error();
    // The buffer is shared with the write handler so it stays valid when this call returns on
    // timeout while the write is still pending.
    auto buffer = std::make_shared<std::string>(std::move(*text));
    auto completion = std::make_shared<Completion>();
    net::post(ioc_, [this, buffer, completion] {
      ws_->async_write(net::buffer(*buffer),
                       [buffer, completion](error_code ec, std::size_t) { completion->complete(ec); });
    });
    error_code ec;
    if (!completion->waitFor(opt_.writeTimeout, &ec)) {
      // The frame may still be half sent; nothing can follow it on this
      // connection, so every later write fails the same way.
      writeBroken_ = Error(format("write: timed out after %s", durationText(opt_.writeTimeout)),
                           ErrorKind::DeadlineExceeded);
      return *writeBroken_;
    }
    if (ec) {
      writeBroken_ = Error(format("write: %s", ec.message()));
      return *writeBroken_;
    }
    return okStatus();
  }

  Queue<Envelope>& Read() override { return readQ_; }
  Queue<Error>& Errors() override { return errQ_; }

  // The stop is requested first so the read loop, the read deadline and the ping timer stop
  // rearming; on the io thread closeSocket runs directly, because posting there and waiting would
  // never complete.
  Status Close() override {
    bool first = false;
    Status result;
    std::call_once(closeOnce_, [&] {
      first = true;
      done_.request_stop();
      if (ioc_.get_executor().running_in_this_thread()) {
        result = closeSocket();
        return;
      }
      auto completion = std::make_shared<Completion>();
      auto status = std::make_shared<Status>();
      net::post(ioc_, [this, completion, status] {
        *status = closeSocket();
        completion->complete({});
      });
      completion->wait();
      result = *status;
    });
    // Only the call that ran the close reports its result; every later call returns success.
    return first ? result : okStatus();
  }

 private:
  // Raises the exception of a failing step; the completion handler receives
  // the name of the step that was running.
  net::awaitable<std::string> dialSteps(Target target) {
    // phase names the running step and becomes the text of the rethrown error, so a refused
    // connect to host h on port 80 is reported under "connect h:80".
    std::string phase = "lookup " + target.hostname;
    try {
      auto endpoints = co_await resolver_.async_resolve(target.hostname, target.port, net::use_awaitable);
      phase = "connect " + target.hostname + ":" + target.port;
      co_await net::async_connect(beast::get_lowest_layer(*ws_), endpoints, net::use_awaitable);
      if constexpr (Tls) {
        phase = "tls handshake";
        SSL* ssl = ws_->next_layer().native_handle();
        // The server name indication is always set; the host name check against the certificate is
        // added only when verification is enabled.
        SSL_set_tlsext_host_name(ssl, target.hostname.c_str());
        if (sslCtx_.native_handle() != nullptr &&
            SSL_CTX_get_verify_mode(sslCtx_.native_handle()) != SSL_VERIFY_NONE) {
          ws_->next_layer().set_verify_callback(ssl::host_name_verification(target.hostname));
        }
        co_await ws_->next_layer().async_handshake(ssl::stream_base::client, net::use_awaitable);
      }
      phase = "websocket handshake";
      // The upgrade request uses the URL's host text as the Host header and its request URI as the
      // target.
      co_await ws_->async_handshake(target.hostHeader, target.path, net::use_awaitable);
    } catch (const boost::system::system_error& e) {
      throw boost::system::system_error(e.code(), phase);
    }
    co_return phase;
  }

  // Cancels a pending lookup and closes the TCP socket, which makes any pending connect or
  // handshake step fail.
  void abortDial() {
    resolver_.cancel();
    error_code ignored;
    beast::get_lowest_layer(*ws_).close(ignored);
  }

  // Setting a new expiry cancels the previous wait, whose handler then sees an error and returns;
  // when a wait does expire, closing the socket fails the pending read, which is reported as a
  // missing pong.
  void armReadDeadline() {
    if (done_.stop_requested()) return;
    readDeadline_.expires_after(opt_.readTimeout);
    readDeadline_.async_wait([this](error_code ec) {
      if (ec) return;  // moved by a pong, or closed
      readTimedOut_ = true;
      error_code ignored;
      beast::get_lowest_layer(*ws_).close(ignored);
    });
  }

  // At most one ping is in flight: if the timer fires while one is pending it only waits another
  // interval. A failed ping, or one not written within pingWriteTimeout, stops the keep-alive for
  // good, after which the read deadline ends the connection because no pong can arrive.
  void armPingTimer() {
    if (done_.stop_requested() || keepAliveStopped_) return;
    pingTimer_.expires_after(opt_.pingInterval);
    pingTimer_.async_wait([this](error_code ec) {
      if (ec || done_.stop_requested() || keepAliveStopped_) return;
      if (pingInFlight_) {
        armPingTimer();
        return;
      }
      pingInFlight_ = true;
      pingDeadline_.expires_after(opt_.pingWriteTimeout);
      pingDeadline_.async_wait([this](error_code waitEc) {
        if (waitEc || !pingInFlight_) return;
        keepAliveStopped_ = true;  // a ping that cannot be written ends the keep-alive
        pingTimer_.cancel();
      });
      ws_->async_ping({}, [this](error_code pingEc) {
        pingInFlight_ = false;
        pingDeadline_.cancel();
        if (pingEc) {
          keepAliveStopped_ = true;
          return;
        }
        armPingTimer();
      });
    });
  }

  // Runs on the io thread; cancelling the timers and setting keepAliveStopped_ stops them
  // rearming, and closing the lowest layer without a close frame fails any pending read or write.
  Status closeSocket() {
    readDeadline_.cancel();
    pingTimer_.cancel();
    pingDeadline_.cancel();
    keepAliveStopped_ = true;
    error_code ec;
    auto& socket = beast::get_lowest_layer(*ws_);
    if (socket.is_open()) socket.close(ec);
    if (ec) return Error(format("close: %s", ec.message()));
    return okStatus();
  }

  // Reads one whole message on the io thread and waits for it.
  error_code readMessage(std::string* text) {
    auto completion = std::make_shared<Completion>();
    auto buffer = std::make_shared<beast::flat_buffer>();
    net::post(ioc_, [this, buffer, completion] {
      ws_->async_read(*buffer, [this, completion](error_code ec, std::size_t) {
        // The close reason is stored on the io thread before the completion is signalled, so
        // readLoop reads it only after the wait.
        if (ec == websocket::error::closed) closeReason_ = ws_->reason();
        completion->complete(ec);
      });
    });
    const error_code ec = completion->wait();
    if (!ec) *text = beast::buffers_to_string(buffer->data());
    return ec;
  }

  // A message that does not decode is logged and skipped; a read failure or an interrupted push
  // ends the loop. Errors is closed before Read, so a session that sees Read closed can already
  // drain any error.
  void readLoop() {
    for (;;) {
      std::string text;
      const error_code ec = readMessage(&text);
      if (ec) {
        reportReadFailure(ec);
        break;
      }
      auto env = DecodeEnvelope(text);
      if (!env) {
        log_->warn("failed to decode signalling message", {{"error", env.error()}});
        continue;
      }
      // A full queue holds the reader here until the session catches up.
      if (!readQ_.push(std::move(*env), done_.get_token())) break;
    }
    net::post(ioc_, [this] {
      keepAliveStopped_ = true;
      pingTimer_.cancel();
    });
    (void)Close();
    errQ_.close();
    readQ_.close();
  }

  void reportReadFailure(error_code ec) {
    // Our own Close ends the read too; nobody waits for that error.
    if (done_.stop_requested() && !readTimedOut_) return;
    if (ec == websocket::error::closed) {
      const auto code = closeReason_.code;
      // Any other close code, such as 1011, is reported with the peer's reason text.
      if (code == websocket::close_code::normal || code == websocket::close_code::going_away) return;
      (void)errQ_.tryPush(Error(format("websocket: close %d %s", static_cast<int>(code),
                                       std::string(closeReason_.reason.c_str()))));
      return;
    }
    if (readTimedOut_) {
      (void)errQ_.tryPush(Error(format("read: no pong within %s", durationText(opt_.readTimeout)),
                                ErrorKind::DeadlineExceeded));
      return;
    }
    if (ec == websocket::error::message_too_big) {
      (void)errQ_.tryPush(Error(format("read: message larger than %d bytes", opt_.maxMessageBytes)));
      return;
    }
    (void)errQ_.tryPush(Error(format("read: %s", ec.message())));
  }

  std::shared_ptr<Logger> log_;
  const ClientOptions opt_;
  net::io_context ioc_{1};
  ssl::context sslCtx_;
  std::unique_ptr<Stream> ws_;
  tcp::resolver resolver_;
  net::steady_timer dialTimer_;
  net::steady_timer readDeadline_;
  net::steady_timer pingTimer_;
  net::steady_timer pingDeadline_;
  net::executor_work_guard<net::io_context::executor_type> work_;

  // Touched only on the io thread.
  bool dialing_ = false;
  // True from async_ping until its handler runs; the ping deadline checks it to ignore a ping that
  // has already finished.
  bool pingInFlight_ = false;
  // Never cleared: once set, no further ping is sent on this connection.
  bool keepAliveStopped_ = false;
  // Written on the io thread, read by the caller after a completion.
  std::atomic<bool> dialTimedOut_{false};
  std::atomic<bool> dialCancelled_{false};
  std::atomic<bool> readTimedOut_{false};
  // Set on the io thread before the read completion that reports it.
  websocket::close_reason closeReason_;

  std::stop_source done_;
  std::once_flag closeOnce_;
  std::mutex writeMu_;
  std::optional<Error> writeBroken_;  // guarded by writeMu_

  Queue<Envelope> readQ_;
  Queue<Error> errQ_;
  std::thread ioThread_;
  std::thread readThread_;
};

template <bool Tls>
Result<std::shared_ptr<Client>> dialWith(std::stop_token stop, const std::string& url, const Target& target,
                                         bool insecureTLS, std::shared_ptr<Logger> logger,
                                         const ClientOptions& options) {
  // connect runs before start, so the read loop and keep-alive exist only on an open connection;
  // on a failed dial the client is destroyed on return, closing the socket and joining the io
  // thread.
  auto client = std::make_shared<WebSocketClient<Tls>>(std::move(logger), options, insecureTLS);
  if (auto st = client->connect(stop, url, target); !st) return st.error();
  client->start();
  return std::shared_ptr<Client>(std::move(client));
}

}  // namespace

Result<std::shared_ptr<Client>> Dial(std::stop_token stop, const std::string& url, bool insecureTLS,
                                     std::shared_ptr<Logger> logger, const ClientOptions& options) {
  auto target = parseTarget(url);
  if (!target) return target.error();
  // The URL is checked first, so a bad URL is reported even when already stopped; a stop already
  // requested returns before any client or thread exists.
  if (stop.stop_requested()) return errorf("dial %s: %w", url, Error::cancelled());
  if (target->tls) return dialWith<true>(stop, url, *target, insecureTLS, std::move(logger), options);
  return dialWith<false>(stop, url, *target, insecureTLS, std::move(logger), options);
}

}  // namespace korvel::signalling

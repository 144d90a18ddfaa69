// Beast stays inside this one translation unit of the account module.
#include "account/http_client.h"

#include <limits>
#include <optional>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/format.h"
#include "core/strings.h"
#include "core/url.h"

namespace korvel::account {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

// A URL split for one connection. hostHeader keeps the authority as written, with any port, for
// the Host header. hostname is what gets resolved, sent as SNI and checked against the
// certificate. port falls back to the scheme default.
struct Target {
  bool tls = false;
  std::string hostHeader;
  std::string hostname;
  std::string port;
  std::string path;
};

// "Post", "Get": how the failing request is named in error texts.
std::string methodName(std::string_view method) {
  // An empty method is named "Get"; "POST" becomes "Post" by keeping the first character and
  // lower-casing the rest.
  if (method.empty()) return "Get";
  return std::string(1, method[0]) + toLower(method.substr(1));
}

// Whole seconds print as "15s"; anything else prints in milliseconds, for example 1500 gives
// "1500ms".
std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

Result<Target> parseTarget(const std::string& url) {
  auto u = parseURL(url);
  if (!u) return u.error();
  Target t;
  // Only http and https are accepted; any other scheme fails before a connection is tried.
  if (u->scheme == "http") t.tls = false;
  else if (u->scheme == "https") t.tls = true;
  else return Error(format("unsupported protocol scheme %q", u->scheme));
  t.hostname = u->hostname();
  if (t.hostname.empty()) return Error("no Host in request URL");
  t.hostHeader = u->host;
  t.port = u->port();
  if (t.port.empty()) t.port = t.tls ? "443" : "80";
  t.path = u->requestURI();
  return t;
}

template <typename Stream>
auto& lowest(Stream& s) {
  if constexpr (std::is_same_v<Stream, tcp::socket>) return s;
  else return s.next_layer();
}

// One exchange; raises system_error naming the step that failed before the
// answer's header arrived. Body read failures only cut the body short.
template <typename Stream>
net::awaitable<HttpResponse> exchange(Stream& stream, tcp::resolver& resolver, const Target& t,
                                      const HttpRequest& request, const HttpLimits& limits) {
  // step is updated before each stage, so the rethrown error names where the exchange stopped, for
  // example "dial tcp h:443".
  std::string step = "lookup " + t.hostname;
  HttpResponse out;
  try {
    auto endpoints = co_await resolver.async_resolve(t.hostname, t.port, net::use_awaitable);
    step = "dial tcp " + t.hostname + ":" + t.port;
    co_await net::async_connect(lowest(stream), endpoints, net::use_awaitable);
    if constexpr (!std::is_same_v<Stream, tcp::socket>) {
      step = "tls handshake";
      // SNI is sent even with insecureTLS; host name verification is installed only when
      // certificates are checked.
      SSL_set_tlsext_host_name(stream.native_handle(), t.hostname.c_str());
      if (!limits.insecureTLS) stream.set_verify_callback(ssl::host_name_verification(t.hostname));
      co_await stream.async_handshake(ssl::stream_base::client, net::use_awaitable);
    }
    step = "write request";
    http::request<http::string_body> req;
    req.method_string(request.method);
    req.target(t.path);
    req.version(11);
    req.set(http::field::host, t.hostHeader);
    req.set(http::field::user_agent, "korvel");
    for (const auto& [name, value] : request.headers) req.set(name, value);
    req.body() = request.body;
    // Sets Content-Length from the body.
    req.prepare_payload();
    co_await http::async_write(stream, req, net::use_awaitable);

    step = "read response";
    beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    // The parser's own limit is lifted because the per-status cap below is applied by the read
    // loop instead.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    co_await http::async_read_header(stream, buffer, parser, net::use_awaitable);
    out.status = static_cast<int>(parser.get().result_int());
    // The cap is chosen by status, so an error answer keeps a shorter body than a success.
    const std::size_t limit = out.status >= 200 && out.status <= 299 ? limits.successBodyLimit : limits.errorBodyLimit;
    char chunk[8192];
    // Each read fills at most one 8192-byte chunk, and the loop stops once the cap is reached.
    // With a 4096 cap, one read can bring 8192 bytes, which the resize below cuts to 4096.
    while (!parser.is_done() && out.body.size() < limit) {
      parser.get().body().data = chunk;
      parser.get().body().size = sizeof chunk;
      error_code ec;
      co_await http::async_read(stream, buffer, parser, net::redirect_error(net::use_awaitable, ec));
      out.body.append(chunk, sizeof chunk - parser.get().body().size);
      // need_buffer only means the chunk is full; any other error ends the body with what was
      // gathered.
      if (ec && ec != http::error::need_buffer) break;
    }
    if (out.body.size() > limit) out.body.resize(limit);
  } catch (const boost::system::system_error& e) {
    // Only Boost system errors are rewrapped with the step name; other exceptions pass through
    // unchanged.
    throw boost::system::system_error(e.code(), step);
  }
  co_return out;
}

template <typename Stream>
Result<HttpResponse> run(std::stop_token stop, const HttpRequest& request, const Target& t, const HttpLimits& limits) {
  const std::string what = format("%s %q", methodName(request.method), request.url);
  net::io_context ioc{1};
  ssl::context ctx(ssl::context::tls_client);
  if (limits.insecureTLS) {
    ctx.set_verify_mode(ssl::verify_none);
  } else {
    ctx.set_default_verify_paths();
    ctx.set_verify_mode(ssl::verify_peer);
  }
  std::optional<Stream> stream;
  if constexpr (std::is_same_v<Stream, tcp::socket>) stream.emplace(ioc);
  else stream.emplace(ioc, ctx);
  tcp::resolver resolver(ioc);
  net::steady_timer timer(ioc);

  bool finished = false, timedOut = false, cancelled = false;
  std::optional<Result<HttpResponse>> result;
  // Cancels a pending lookup and closes the socket, which makes the pending operation in exchange
  // fail and ends the coroutine.
  auto abort = [&] {
    resolver.cancel();
    error_code ignored;
    lowest(*stream).close(ignored);
  };
  timer.expires_after(limits.timeout);
  // The timer covers the whole exchange, from lookup to the last body byte. If it fires first,
  // abort makes exchange fail and timedOut turns that failure into a deadline error.
  timer.async_wait([&](error_code ec) {
    if (ec || finished) return;
    timedOut = true;
    abort();
  });
  net::co_spawn(ioc, exchange(*stream, resolver, t, request, limits),
                [&](std::exception_ptr failure, HttpResponse response) {
                  finished = true;
                  // Cancelling the timer lets ioc.run return without waiting for the deadline.
                  timer.cancel();
                  if (!failure) {
                    result = std::move(response);
                    return;
                  }
                  try {
                    std::rethrow_exception(failure);
                  } catch (const std::exception& e) {
                    result = Error(format("%s: %s", what, e.what()));
                  }
                });
  // The stop callback may run on another thread, so it only posts to the io_context; abort then
  // runs on the exchange's thread, and a stop after completion is ignored.
  std::stop_callback onStop(stop, [&] {
    net::post(ioc, [&] {
      if (finished) return;
      cancelled = true;
      abort();
    });
  });
  ioc.run();
  // cancelled is checked before timedOut, and both take precedence over the exchange's own error
  // text.
  if (cancelled) return errorf("%s: %w", what, Error::cancelled());
  if (timedOut) {
    return errorf("%s: %w (no answer within %s)", what, Error::deadlineExceeded(), durationText(limits.timeout));
  }
  if (!result) return Error(format("%s: no answer", what));
  return std::move(*result);
}

}  // namespace

Result<HttpResponse> httpExchange(std::stop_token stop, const HttpRequest& request, const HttpLimits& limits) {
  const std::string what = format("%s %q", methodName(request.method), request.url);
  // A request that cannot be formed fails with the reason alone.
  auto target = parseTarget(request.url);
  if (!target) return target.error();
  // A stop already requested fails before any I/O.
  if (stop.stop_requested()) return errorf("%s: %w", what, Error::cancelled());
  // The scheme picks the stream type: a TLS stream over TCP for https, a plain socket for http.
  if (target->tls) return run<ssl::stream<tcp::socket>>(stop, request, *target, limits);
  return run<tcp::socket>(stop, request, *target, limits);
}

}  // namespace korvel::account

// The HTTP side of the UI server. All of Beast lives in this file.
//
// Threading: one thread accepts; every connection gets a thread of its own
// that reads requests and runs their handlers with blocking I/O. A handler
// may therefore block as long as it likes (a sign-in callback waiting on the
// network, an MJPEG stream, a 1 GiB upload) without holding up anything else,
// and there is no pool that a few long requests could use up.
#include "ui/app_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <openssl/evp.h>

#include "core/cancel.h"
#include "core/format.h"
#include "core/strings.h"
#include "ui/assets.h"
#include "ui/json_body.h"
#include "ui/local_guard.h"
#include "ui/multipart.h"

namespace korvel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Time allowed to read one request's header once the idle wait has seen input; bodies have no time
// limit.
constexpr auto kHeaderReadLimit = 10s;
// How long shutdown waits for requests in progress before forcing every connection closed.
constexpr auto kShutdownGrace = 5s;
constexpr std::size_t kMaxHeaderBytes = 1 << 20;
// readJson reads at most this many bytes; anything past it is left for serveConn's drain step.
constexpr std::size_t kJsonBodyLimit = 1 << 20;                 // 1 MiB
// Counted over the raw multipart bytes, boundaries and other parts included, not just the file's
// own bytes.
constexpr std::uint64_t kUploadLimit = 1ull << 30;              // 1 GiB
// More unread body than this after the handler closes the connection instead of reusing it.
constexpr std::size_t kDrainLimit = 256 * 1024;                 // unread body drained before keep-alive
// Minimum spacing between MJPEG parts, about 30 images a second.
constexpr auto kStreamPeriod = 33ms;
constexpr std::string_view kBoundary = "frame";

// One handler behind a reader-writer lock; get returns a copy, so a handler already taken keeps
// running even when set replaces it, and callers answer 503 when the copy tests empty.
template <typename F>
struct Slot {
  mutable std::shared_mutex mu;
  F fn;

  void set(F f) {
    std::unique_lock lock(mu);
    fn = std::move(f);
  }
  F get() const {
    std::shared_lock lock(mu);
    return fn;
  }
};

// Splits "host:port" (host may be bracketed, empty or a name).
bool splitHostPort(const std::string& addr, std::string& host, std::string& port) {
  // Splits at the last colon so IPv6 literals keep their inner colons: "[::1]:8080" gives host ::1
  // and port 8080, ":8080" an empty host.
  std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  host = addr.substr(0, colon);
  port = addr.substr(colon + 1);
  if (!host.empty() && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return !port.empty();
}

// A % not followed by two hex digits is copied as is, and plus signs stay plus signs; "/a%2Fb"
// decodes to "/a/b", so routing sees decoded slashes.
std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Two lower-case digits per byte, high nibble first: the byte 0xAB gives "ab".
std::string toHex(const unsigned char* p, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    s[2 * i] = digits[p[i] >> 4];
    s[2 * i + 1] = digits[p[i] & 15];
  }
  return s;
}

// The last element of a path, with either separator; "" for names such as
// "/", "." or ".." that do not name a file.
std::string lastPathElement(std::string_view name) {
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  // Trailing separators are stripped first, so "dir/name/" gives "name", and "C:\x\y.txt" gives
  // "y.txt" because a backslash counts too.
  std::size_t slash = name.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (base == "." || base == "..") return "";
  return std::string(base);
}

// TMPDIR when set and non-empty, otherwise /tmp, with KORVEL/outgoing below it.
std::string uploadDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string root = tmp != nullptr && *tmp != 0 ? tmp : "/tmp";
  return (std::filesystem::path(root) / "KORVEL" / "outgoing").string();
}

// Creates each missing level in turn with mode 0755; EEXIST is accepted so a level made meanwhile
// by another connection thread is not an error.
Status makeDirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path p(dir);
  std::filesystem::path cur;
  for (const auto& part : p) {
    cur /= part;
    if (cur.empty() || std::filesystem::is_directory(cur, ec)) continue;
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
      return errorf("mkdir %s: %s", cur.string(), std::strerror(errno));
    }
  }
  return okStatus();
}

// SHA-256 through an OpenSSL EVP context; hex finalises the context, and UploadSink calls it once,
// after the last update.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view d) { EVP_DigestUpdate(ctx_, d.data(), d.size()); }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, md, &n);
    return toHex(md, n);
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Converts a std::string_view to Beast's string_view for header calls.
beast::string_view sv(std::string_view s) { return beast::string_view(s.data(), s.size()); }

// Adds 1 to an eventfd counter; nothing here reads the counter back, so once signalled the
// descriptor stays readable for every later poll.
void signalFd(int fd) {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

}  // namespace

// State shared by the accept loop, every connection thread and the public setters: mu guards the
// connection bookkeeping and shutdown flags and cv announces changes to them, while stateMu guards
// only state.
struct AppServer::Impl {
  std::shared_ptr<Logger> logger;
  std::string addr;
  std::shared_ptr<FrameStore> store;

  // Guards state, which handleState reads when no provider is registered.
  std::shared_mutex stateMu;
  AppState state;

  Slot<StateProvider> onState;
  Slot<ActionHandler> onHostStart;
  Slot<ActionHandler> onHostStop;
  Slot<ActionHandler> onHostRegen;
  Slot<ViewerConnectHandler> onViewerConnect;
  Slot<ActionHandler> onViewerDisconnect;
  Slot<ControlHandler> onControl;
  Slot<ControlHandler> onHostControl;
  Slot<FileSendHandler> onViewerFileSend;
  Slot<FileSendHandler> onHostFileSend;
  Slot<ActionHandler> onHostAccessAllow;
  Slot<ActionHandler> onHostAccessDeny;
  Slot<FileAcceptHandler> onHostFileAccept;
  Slot<FileRejectHandler> onHostFileReject;
  Slot<FileAcceptHandler> onViewerFileAccept;
  Slot<FileRejectHandler> onViewerFileReject;
  Slot<AuthLoginHandler> onAuthLogin;
  Slot<ActionHandler> onAuthLogout;
  Slot<StopHandler> onStop;

  // handleStream reads this once per request, so a change affects only streams opened afterwards.
  std::atomic<StreamMode> streamMode{StreamMode::Prompt};

  // Sockets need an io_context; all I/O here is blocking, so it never runs.
  asio::io_context ioc;

  // Readable once shutdown begins (idle connections and the acceptor leave)
  // and once it is forced (every connection leaves).
  int shutdownFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int forceFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Stopped together with forceFd so MJPEG loops that sleep or wait on its token wake up.
  std::stop_source forceStop;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // Lets start run once; a second call fails at once.
  bool started = false;
  bool shuttingDown = false;
  bool forced = false;
  std::string boundAddr;
  std::optional<LocalGuard> guard;
  // Raw descriptors so force can shut down sockets owned by other threads.
  std::map<std::uint64_t, int> conns;  // id -> socket fd
  // Ids of connections between reading a header and finishing their answer; the shutdown grace
  // wait ends when this empties.
  std::set<std::uint64_t> activeConns;
  std::uint64_t nextConnId = 1;
  // Detached connection threads still running; ~Impl waits for it to reach 0.
  int connThreads = 0;
  std::thread shutdownThread;

  Impl(std::shared_ptr<Logger> l, std::string a, std::shared_ptr<FrameStore> s, AppState initial)
      : logger(l ? std::move(l) : discardLogger()), addr(std::move(a)), store(std::move(s)), state(std::move(initial)) {
    if (!store) store = NewFrameStore();
  }

  // Forces at once instead of waiting out the grace period, joins the shutdown thread, then waits
  // for every detached connection thread before closing the eventfds those threads poll.
  ~Impl() {
    beginShutdown();
    force();
    if (shutdownThread.joinable()) shutdownThread.join();
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return connThreads == 0; });
    lock.unlock();
    ::close(shutdownFd);
    ::close(forceFd);
  }

  Status start(std::stop_token stop);
  void beginShutdown();
  void force();
  void serveConn(std::uint64_t id, tcp::socket sock);
};

namespace {

// A blocking socket whose reads give up at a deadline or when the server
// forces every connection closed. Beast reads and writes through it.
class ConnStream {
 public:
  // Holds a reference to the socket and the descriptor number; serveConn owns the socket and Impl
  // the descriptor, both for longer than the stream.
  ConnStream(tcp::socket& sock, int forceFd) : sock_(sock), forceFd_(forceFd) {}

  using executor_type = tcp::socket::executor_type;
  executor_type get_executor() { return sock_.get_executor(); }

  // nullopt lets reads wait with no time limit.
  void setDeadline(std::optional<Clock::time_point> d) { deadline_ = d; }

  template <typename Buffers>
  std::size_t read_some(const Buffers& b, beast::error_code& ec) {
    for (;;) {
      int timeoutMs = -1;
      if (deadline_) {
        // The time left is recomputed on every pass; the added millisecond makes up for truncating
        // to whole milliseconds.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
        if (left <= 0) {
          ec = beast::error::timeout;
          return 0;
        }
        timeoutMs = static_cast<int>(left) + 1;
      }
      pollfd fds[2] = {{sock_.native_handle(), POLLIN, 0}, {forceFd_, POLLIN, 0}};
      int n = ::poll(fds, 2, timeoutMs);
      if (n < 0 && errno == EINTR) continue;
      // forceFd is checked before the socket, so a forced shutdown wins even when data is waiting.
      if (fds[1].revents != 0) {
        ec = asio::error::operation_aborted;
        return 0;
      }
      // n == 0 means poll timed out; the next pass finds the deadline past and reports timeout.
      if (n > 0) return sock_.read_some(b, ec);
    }
  }
  // The throwing overloads complete Beast's synchronous stream interface.
  template <typename Buffers>
  std::size_t read_some(const Buffers& b) {
    beast::error_code ec;
    auto n = read_some(b, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
  template <typename Buffers>
  std::size_t write_some(const Buffers& b, beast::error_code& ec) {
    return sock_.write_some(b, ec);
  }
  template <typename Buffers>
  std::size_t write_some(const Buffers& b) {
    return sock_.write_some(b);
  }

 private:
  tcp::socket& sock_;
  int forceFd_;
  std::optional<Clock::time_point> deadline_;
};

using Parser = http::request_parser<http::buffer_body>;

struct Route;

// One request: its parsed header, its unread body and the way back.
class Exchange {
 public:
  // path is the target without its query, percent-decoded: "/assets/a%20b.css?v=2" gives
  // "/assets/a b.css".
  Exchange(AppServer::Impl& srv, tcp::socket& sock, ConnStream& stream, beast::flat_buffer& buf, Parser& parser)
      : srv(srv), sock(sock), stream(stream), buf(buf), parser(parser), req(parser.get()) {
    std::string_view target(req.target().data(), req.target().size());
    std::string_view rawPath = target.substr(0, target.find('?'));
    path = percentDecode(rawPath);
    keepAlive = req.keep_alive();
  }

  AppServer::Impl& srv;
  tcp::socket& sock;
  ConnStream& stream;
  beast::flat_buffer& buf;
  Parser& parser;
  // Refers into the parser, so an Exchange must not outlive the parser of its loop pass in
  // serveConn.
  const http::request<http::buffer_body>& req;
  std::string path;
  bool keepAlive = true;
  // Set the first time readSome runs, whether or not a 100 Continue was written; serveConn uses it
  // to decide about draining.
  bool continueSent = false;

  bool isHead() const { return req.method() == http::verb::head; }
  bool bodyDone() const { return parser.is_done(); }

  // Reads the next piece of the body into dst; 0 at its end.
  Result<std::size_t> readSome(char* dst, std::size_t n) {
    // The interim answer goes out only when a handler first asks for body, so a request refused
    // before reading never invites the client to send it.
    if (!continueSent) {
      continueSent = true;
      auto expect = req[http::field::expect];
      if (equalFold(std::string_view(expect.data(), expect.size()), "100-continue")) {
        beast::error_code ec;
        // Written straight to the socket past Beast; a write error here is ignored.
        asio::write(sock, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
      }
    }
    while (!parser.is_done()) {
      // buffer_body reads directly into dst, and size is what remains afterwards, so got = n -
      // size: with n 16384 and 16000 left, 384 bytes arrived.
      parser.get().body().data = dst;
      parser.get().body().size = n;
      beast::error_code ec;
      http::read_some(stream, buf, parser, ec);
      // need_buffer only means dst is full, not a failure.
      if (ec == http::error::need_buffer) ec = {};
      std::size_t got = n - parser.get().body().size;
      if (ec) return errorf("read request body: %s", ec.message());
      // A pass that parses only framing, such as a chunk header, yields 0 bytes and reads again.
      if (got > 0) return got;
    }
    // 0 means the body is complete, including a request that has none.
    return std::size_t{0};
  }

  // Reads at most `limit` bytes of the body; the rest stays unread.
  Status readBody(std::size_t limit, std::string& out) {
    char chunk[16384];
    // For a limit of 10 and a 25-byte body it reads 10 and stops; the caller decides what to do
    // with the 15 left.
    while (out.size() < limit) {
      auto n = readSome(chunk, std::min(sizeof chunk, limit - out.size()));
      if (!n) return n.error();
      if (*n == 0) break;
      out.append(chunk, *n);
    }
    return okStatus();
  }

  void reply(http::status status, std::string_view contentType, std::string body,
             std::initializer_list<std::pair<std::string_view, std::string>> extra = {}) {
    beast::error_code ec;
    // HEAD gets the header alone, split from an empty body, with Content-Length set to what the
    // GET body would have been.
    if (isHead()) {
      http::response<http::empty_body> res{status, req.version()};
      if (!contentType.empty()) res.set(http::field::content_type, sv(contentType));
      for (const auto& [f, v] : extra) res.set(sv(f), v);
      res.content_length(body.size());
      res.keep_alive(keepAlive);
      http::response_serializer<http::empty_body> sr{res};
      sr.split(true);
      http::write_header(sock, sr, ec);
    } else {
      http::response<http::string_body> res{status, req.version()};
      if (!contentType.empty()) res.set(http::field::content_type, sv(contentType));
      for (const auto& [f, v] : extra) res.set(sv(f), v);
      res.body() = std::move(body);
      res.prepare_payload();
      res.keep_alive(keepAlive);
      http::write(sock, res, ec);
    }
    // A write error turns keep-alive off, so serveConn closes the connection.
    if (ec) keepAlive = false;
  }

  // A plain-text answer: the message and a line feed.
  void fail(http::status status, std::string_view text) {
    reply(status, "text/plain; charset=utf-8", std::string(text) + "\n",
          {{"X-Content-Type-Options", "nosniff"}});
  }

  // 202 with an empty body and no content type.
  void accepted() { reply(http::status::accepted, "", ""); }
};

using Handler = void (*)(AppServer::Impl&, Exchange&);

struct Route {
  std::string_view path;  // a path ending in "/" matches everything below it
  http::verb method;      // GET routes answer HEAD too
  Handler handler;
};

// "/assets/" matches "/assets/app.js" and "/assets/" itself; any other pattern must equal the
// path, so "/api/state/" is not "/api/state".
bool pathMatches(std::string_view pattern, std::string_view path) {
  if (pattern.ends_with('/')) return path.starts_with(pattern);
  return pattern == path;
}

bool methodAccepted(http::verb routeMethod, http::verb m) {
  return routeMethod == m || (routeMethod == http::verb::get && m == http::verb::head);
}

// ---- pages and state ----

void servePage(Exchange& ex, std::string_view name) {
  const EmbeddedAsset* a = findAsset(name);
  if (a == nullptr) {
    ex.fail(http::status::internal_server_error, "ui assets not found");
    return;
  }
  // A missing page answers 500, not 404 as a missing asset does.
  ex.reply(http::status::ok, "text/html; charset=utf-8", std::string(a->data));
}

void handleIndex(AppServer::Impl&, Exchange& ex) { servePage(ex, "index.html"); }
void handleRemote(AppServer::Impl&, Exchange& ex) { servePage(ex, "remote.html"); }

// Static files: content type by extension, HEAD, a single byte range.
void handleAsset(AppServer::Impl&, Exchange& ex) {
  // dispatch sends only paths starting with /assets/ here, so the prefix is always present; a bare
  // /assets/ leaves an empty name and answers 404.
  std::string_view name = std::string_view(ex.path).substr(std::string_view("/assets/").size());
  const EmbeddedAsset* a = name.empty() ? nullptr : findAsset(name);
  if (a == nullptr) {
    ex.fail(http::status::not_found, "404 page not found");
    return;
  }
  const std::string_view type = assetContentType(a->name);
  const std::size_t size = a->data.size();
  auto rangeHeader = ex.req[http::field::range];
  std::string_view range(rangeHeader.data(), rangeHeader.size());
  // Only one range in bytes units is honoured; a list such as bytes=0-1,5-6 or another unit gets
  // the full 200 answer.
  if (startsWith(range, "bytes=") && range.find(',') == std::string_view::npos) {
    std::string_view byteRange = trimView(range.substr(6));
    std::size_t dash = byteRange.find('-');
    std::optional<std::int64_t> first, last;
    bool valid = dash != std::string_view::npos;
    if (valid) {
      std::string_view firstText = trimView(byteRange.substr(0, dash)), lastText = trimView(byteRange.substr(dash + 1));
      if (!firstText.empty()) first = parseInt(firstText);
      if (!lastText.empty()) last = parseInt(lastText);
      // Malformed text (no dash, a negative or unparsable number, or both ends empty as in
      // bytes=-) also falls through to the full 200 answer, not 416.
      valid = (firstText.empty() || (first && *first >= 0)) && (lastText.empty() || (last && *last >= 0)) && !(firstText.empty() && lastText.empty());
    }
    if (valid) {
      std::int64_t from, to;
      if (!first) {  // suffix: the last N bytes
        // For a 1000-byte asset, bytes=-300 gives 700-999, bytes=-5000 is capped to 0-999, and
        // bytes=-0 has n 0 and answers 416.
        std::int64_t n = std::min<std::int64_t>(*last, static_cast<std::int64_t>(size));
        from = static_cast<std::int64_t>(size) - n;
        to = static_cast<std::int64_t>(size) - 1;
        valid = n > 0;
      } else {
        from = *first;
        // An end past the file is clipped: bytes=900-5000 on 1000 bytes gives 900-999; a start at
        // or past the size, or an end before the start, answers 416.
        to = last ? std::min<std::int64_t>(*last, static_cast<std::int64_t>(size) - 1) : static_cast<std::int64_t>(size) - 1;
        valid = from < static_cast<std::int64_t>(size) && (!last || *last >= from);
      }
      if (!valid) {
        ex.reply(http::status::range_not_satisfiable, "text/plain; charset=utf-8", "invalid range: failed to overlap\n",
                 {{"Content-Range", "bytes */" + std::to_string(size)}});
        return;
      }
      // HEAD gets the same status and headers, with the length of this slice.
      ex.reply(http::status::partial_content, type, std::string(a->data.substr(from, to - from + 1)),
               {{"Accept-Ranges", "bytes"},
                {"Content-Range",
                 "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" + std::to_string(size)}});
      return;
    }
  }
  ex.reply(http::status::ok, type, std::string(a->data), {{"Accept-Ranges", "bytes"}});
}

void handleState(AppServer::Impl& srv, Exchange& ex) {
  std::string body;
  // A registered provider wins and runs on this connection's thread; the stored state is the
  // fallback, read under the shared lock.
  if (auto provider = srv.onState.get()) {
    body = encodeStateJson(provider());
  } else {
    std::shared_lock lock(srv.stateMu);
    body = encodeStateJson(srv.state);
  }
  ex.reply(http::status::ok, "application/json; charset=utf-8", std::move(body));
}

// ---- action endpoints ----

bool checkPost(Exchange& ex) {
  if (ex.req.method() != http::verb::post) {
    ex.fail(http::status::method_not_allowed, "метод не поддерживается");
    return false;
  }
  return true;
}

// Reads and decodes the JSON body; answers the request itself on failure.
std::optional<nlohmann::json> readJson(Exchange& ex) {
  std::string body;
  // A body that fails midway leaves the stream at an unknown place, so the connection is not
  // reused.
  if (auto st = ex.readBody(kJsonBodyLimit, body); !st) {
    ex.keepAlive = false;
    ex.fail(http::status::bad_request, "не удалось прочитать запрос");
    return std::nullopt;
  }
  auto obj = jsonbody::parseObject(body);
  if (!obj) {
    ex.fail(http::status::bad_request, "неверный JSON");
    return std::nullopt;
  }
  return std::move(*obj);
}

// A handler's Status becomes 202, or 400 carrying its error text.
void answer(Exchange& ex, const Status& st) {
  if (st) {
    ex.accepted();
  } else {
    ex.fail(http::status::bad_request, st.error().text());
  }
}

// No body is read here; whatever the client sent is left for serveConn's drain step after the
// answer.
void simpleAction(Exchange& ex, const Slot<AppServer::ActionHandler>& slot, std::string_view unset) {
  if (!checkPost(ex)) return;
  auto fn = slot.get();
  if (!fn) {
    ex.fail(http::status::service_unavailable, unset);
    return;
  }
  answer(ex, fn());
}

void handleHostStart(AppServer::Impl& s, Exchange& ex) {
  simpleAction(ex, s.onHostStart, "обработчик запуска доступа не настроен");
}
void handleHostStop(AppServer::Impl& s, Exchange& ex) {
  simpleAction(ex, s.onHostStop, "обработчик остановки доступа не настроен");
}
void handleHostRegenerate(AppServer::Impl& s, Exchange& ex) {
  simpleAction(ex, s.onHostRegen, "обработчик смены кода не настроен");
}
void handleViewerDisconnect(AppServer::Impl& s, Exchange& ex) {
  simpleAction(ex, s.onViewerDisconnect, "обработчик отключения не настроен");
}
void handleHostAccessAllow(AppServer::Impl& s, Exchange& ex) {
  simpleAction(ex, s.onHostAccessAllow, "обработчик не настроен");
}
void handleHostAccessDeny(AppServer::Impl& s, Exchange& ex) {
  simpleAction(ex, s.onHostAccessDeny, "обработчик не настроен");
}
void handleAuthLogout(AppServer::Impl& s, Exchange& ex) { simpleAction(ex, s.onAuthLogout, "выход не настроен"); }

void handleViewerConnect(AppServer::Impl& s, Exchange& ex) {
  if (!checkPost(ex)) return;
  auto body = readJson(ex);
  if (!body) return;
  std::string code, password;
  // A false result from either read answers 400, the same as unparsable JSON.
  if (!jsonbody::readText(*body, "session_id", code) || !jsonbody::readText(*body, "session_password", password)) {
    ex.fail(http::status::bad_request, "неверный JSON");
    return;
  }
  // Trimmed before the empty check, so a code of only spaces counts as missing.
  code = trim(code);
  password = trim(password);
  if (code.empty()) {
    ex.fail(http::status::bad_request, "код обязателен");
    return;
  }
  auto fn = s.onViewerConnect.get();
  if (!fn) {
    ex.fail(http::status::service_unavailable, "обработчик подключения не настроен");
    return;
  }
  answer(ex, fn(code, password));
}

void fileAccept(Exchange& ex, const Slot<AppServer::FileAcceptHandler>& slot) {
  if (!checkPost(ex)) return;
  auto body = readJson(ex);
  if (!body) return;
  std::string id;
  if (!jsonbody::readText(*body, "file_id", id)) {
    ex.fail(http::status::bad_request, "неверный JSON");
    return;
  }
  auto fn = slot.get();
  if (!fn) {
    ex.fail(http::status::service_unavailable, "обработчик не настроен");
    return;
  }
  answer(ex, fn(trim(id)));
}

void fileReject(Exchange& ex, const Slot<AppServer::FileRejectHandler>& slot) {
  if (!checkPost(ex)) return;
  auto body = readJson(ex);
  if (!body) return;
  std::string id, reason;
  if (!jsonbody::readText(*body, "file_id", id) || !jsonbody::readText(*body, "reason", reason)) {
    ex.fail(http::status::bad_request, "неверный JSON");
    return;
  }
  auto fn = slot.get();
  if (!fn) {
    ex.fail(http::status::service_unavailable, "обработчик не настроен");
    return;
  }
  answer(ex, fn(trim(id), trim(reason)));
}

void handleHostFileAccept(AppServer::Impl& s, Exchange& ex) { fileAccept(ex, s.onHostFileAccept); }
void handleViewerFileAccept(AppServer::Impl& s, Exchange& ex) { fileAccept(ex, s.onViewerFileAccept); }
void handleHostFileReject(AppServer::Impl& s, Exchange& ex) { fileReject(ex, s.onHostFileReject); }
void handleViewerFileReject(AppServer::Impl& s, Exchange& ex) { fileReject(ex, s.onViewerFileReject); }

void handleAuthLogin(AppServer::Impl& s, Exchange& ex) {
  if (!checkPost(ex)) return;
  auto body = readJson(ex);
  if (!body) return;
  auto req = decodeAuthLoginRequest(*body);
  if (!req) {
    ex.fail(http::status::bad_request, "неверный JSON");
    return;
  }
  auto fn = s.onAuthLogin.get();
  if (!fn) {
    ex.fail(http::status::service_unavailable, "вход не настроен");
    return;
  }
  answer(ex, fn(*req));
}

void handleStop(AppServer::Impl& s, Exchange& ex) {
  if (!checkPost(ex)) return;
  // The handler is copied out of its slot, so the detached thread keeps it even if the slot is set
  // again.
  auto fn = s.onStop.get();
  if (!fn) {
    ex.fail(http::status::service_unavailable, "обработчик выхода не настроен");
    return;
  }
  // The answer goes out first; stopping may end the process.
  std::thread([fn = std::move(fn)] { fn(); }).detach();
  ex.accepted();
}

void controlAction(Exchange& ex, const Slot<AppServer::ControlHandler>& slot,
                   std::initializer_list<std::string_view> types) {
  if (!checkPost(ex)) return;
  auto body = readJson(ex);
  if (!body) return;
  // The body is parsed twice: readJson requires an object, then its dump goes to ParseControl as
  // text.
  auto msg = ParseControl(body->dump());
  if (!msg) {
    ex.fail(http::status::bad_request, "неверный JSON");
    return;
  }
  if (std::find(types.begin(), types.end(), msg->Type) == types.end()) {
    ex.fail(http::status::bad_request, "неподдерживаемый тип управления");
    return;
  }
  auto fn = slot.get();
  if (!fn) {
    ex.fail(http::status::service_unavailable, "обработчик управления не настроен");
    return;
  }
  // Cancelled errors answer 503, any other failure 500; bad JSON or an unlisted type has already
  // answered 400.
  auto st = fn(*msg);
  if (st) {
    ex.accepted();
  } else if (st.error().is(ErrorKind::Cancelled)) {
    ex.fail(http::status::service_unavailable, st.error().text());
  } else {
    ex.fail(http::status::internal_server_error, st.error().text());
  }
}

void handleControl(AppServer::Impl& s, Exchange& ex) {
  controlAction(ex, s.onControl, {"input_mouse", "input_key", "quality", "chat"});
}
// The host route takes only chat, so input or quality messages sent here answer 400.
void handleHostControl(AppServer::Impl& s, Exchange& ex) { controlAction(ex, s.onHostControl, {"chat"}); }

// ---- uploads ----

// The file part goes straight to its temporary file and the digest as it
// arrives; other parts are skipped. Only one read buffer is held in memory.
class UploadSink {
 public:
  std::optional<std::string> name;  // trimmed upload name, once the file part began
  // The temporary file while it exists; cleared once removeFile deletes it.
  std::string path;
  // Bytes actually written to the file, and the only bytes hashed.
  std::int64_t size = 0;
  // Hex SHA-256, set when the file part ends.
  std::string digest;
  // Open only while the file part is being written.
  int fd = -1;
  // The first failure that is not the body's own fault, with its answer.
  std::optional<std::pair<http::status, std::string>> answer;

  // Closes a descriptor still open but leaves the file; only removeFile deletes it, so on success
  // it stays for the send handler.
  ~UploadSink() {
    if (fd >= 0) ::close(fd);
  }

  // The callbacks capture this, so the sink must outlive the reader; handleFileSendImpl declares
  // the sink first so the reader is destroyed first.
  MultipartReader::Callbacks callbacks() {
    return {
        .onPartBegin = [this](const MultipartPartHeader& h) { return begin(h); },
        .onPartData = [this](std::string_view d) { return data(d); },
        .onPartEnd = [this] { return end(); },
    };
  }

  void removeFile() {
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
    if (!path.empty()) ::unlink(path.c_str());
    path.clear();
  }

 private:
  bool inFile_ = false;
  bool fileDone_ = false;
  Sha256 sha_;

  Status begin(const MultipartPartHeader& h) {
    // Only the first part named file that carries a filename is stored; other parts pass through
    // data unwritten because inFile_ stays false.
    if (fileDone_ || name || h.name != "file" || !h.filename) return okStatus();
    std::string trimmed = trim(*h.filename);
    // The trimmed client name is kept for the handler; an empty one becomes file.bin.
    name = trimmed.empty() ? "file.bin" : trimmed;
    std::string dir = uploadDir();
    if (!makeDirs(dir)) {
      answer = {http::status::internal_server_error, "не удалось создать временную папку"};
      return Error("upload directory");
    }
    // Only the last path element goes into the disk name, so "../../x.txt" is stored as x.txt
    // inside the upload directory, and "." or ".." fall back to file.bin.
    std::string base = lastPathElement(*name);
    if (base.empty()) base = "file.bin";
    // A nanosecond timestamp prefix separates uploads with the same name.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    path = (std::filesystem::path(dir) / (std::to_string(ns.count()) + "_" + base)).string();
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      path.clear();
      answer = {http::status::internal_server_error, "не удалось создать временный файл"};
      return Error("upload file");
    }
    inFile_ = true;
    return okStatus();
  }

  Status data(std::string_view d) {
    if (!inFile_) return okStatus();
    while (!d.empty()) {
      // Partial writes continue with the rest and EINTR retries; a write that returns 0 counts as
      // failure.
      ssize_t n = ::write(fd, d.data(), d.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        answer = {http::status::bad_request, "не удалось сохранить файл"};
        return errorf("write %s: %s", path, std::strerror(errno));
      }
      sha_.update(d.substr(0, static_cast<std::size_t>(n)));
      size += n;
      d.remove_prefix(static_cast<std::size_t>(n));
    }
    return okStatus();
  }

  // Closing here, not in the destructor, lets a failed close be answered; fd is reset either way
  // so removeFile does not close it again.
  Status end() {
    if (!inFile_) return okStatus();
    inFile_ = false;
    fileDone_ = true;
    digest = sha_.hex();
    int rc = ::close(fd);
    fd = -1;
    if (rc != 0) {
      answer = {http::status::bad_request, "не удалось сохранить файл"};
      return Error("close upload file");
    }
    return okStatus();
  }
};

void handleFileSendImpl(AppServer::Impl& srv, Exchange& ex, AppServer::FileSendHandler fn) {
  auto ct = ex.req[http::field::content_type];
  auto boundary = multipartBoundary(std::string_view(ct.data(), ct.size()));
  // Without a boundary none of the body is read, so the connection is closed rather than drained.
  if (!boundary) {
    ex.keepAlive = false;
    ex.fail(http::status::bad_request, "не удалось прочитать файл");
    return;
  }
  UploadSink sink;
  MultipartReader reader(*boundary, sink.callbacks());
  std::vector<char> chunk(256 * 1024);
  std::uint64_t total = 0;
  Status st;
  bool readFailed = false;
  for (;;) {
    auto n = ex.readSome(chunk.data(), chunk.size());
    if (!n) {
      st = n.error();
      readFailed = true;
      break;
    }
    if (*n == 0) {
      st = reader.finish();
      break;
    }
    total += *n;
    // The limit is checked before feeding, so the chunk that crosses 1 GiB never reaches the file.
    if (total > kUploadLimit) {
      st = Error("http: request body too large");
      break;
    }
    st = reader.feed(std::string_view(chunk.data(), *n));
    if (!st) break;
  }
  // Success needs a clean end of body, a file part that began and a descriptor closed by end; an
  // fd still open means the body ended inside the file part.
  if (!st || !sink.name || sink.fd >= 0) {
    bool stored = sink.name.has_value();
    auto answer = sink.answer;
    sink.removeFile();
    // An unfinished body is not drained; the connection closes after the answer.
    if (!ex.bodyDone()) ex.keepAlive = false;
    // The sink's own answer comes first, then a read failure after the file began, then any other
    // error, then a body with no file part.
    if (answer) {
      ex.fail(answer->first, answer->second);
    } else if (readFailed && stored) {
      ex.fail(http::status::bad_request, "не удалось сохранить файл");
    } else if (!st) {
      ex.fail(http::status::bad_request, "не удалось прочитать файл");
    } else {
      ex.fail(http::status::bad_request, "файл не найден в запросе");
    }
    return;
  }
  // The handler runs on a detached thread with copies of the results, so 202 goes out without
  // waiting for the transfer; the temporary file is left for it, and a failure is only logged.
  std::thread([logger = srv.logger, fn = std::move(fn), path = sink.path, name = *sink.name, size = sink.size,
               digest = sink.digest] {
    if (auto r = fn(path, name, size, digest); !r) logger->warn("file send failed", {{"error", r.error()}});
  }).detach();
  ex.accepted();
}

void fileSend(AppServer::Impl& srv, Exchange& ex, const Slot<AppServer::FileSendHandler>& slot) {
  // The handler is checked before any body is read, so without one the upload answers 503 at once.
  if (!checkPost(ex)) return;
  auto fn = slot.get();
  if (!fn) {
    ex.fail(http::status::service_unavailable, "передача файлов не настроена");
    return;
  }
  handleFileSendImpl(srv, ex, std::move(fn));
}

void handleViewerFileSend(AppServer::Impl& s, Exchange& ex) { fileSend(s, ex, s.onViewerFileSend); }
void handleHostFileSend(AppServer::Impl& s, Exchange& ex) { fileSend(s, ex, s.onHostFileSend); }

// ---- MJPEG ----

// True once the client has closed its side or the connection broke.
bool clientGone(int fd) {
  // A zero-timeout poll that never blocks; POLLRDHUP reports the peer's half-close, and readable
  // data alone does not count as gone.
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

class StreamWriter {
 public:
  StreamWriter(tcp::socket& sock, bool chunked) : sock_(sock), chunked_(chunked) {}

  // Writes the pieces as one piece of the body (one chunk when chunked).
  bool write(std::initializer_list<std::string_view> pieces) {
    std::size_t total = 0;
    for (auto p : pieces) total += p.size();
    std::vector<asio::const_buffer> bufs;
    char sizeLine[32];
    if (chunked_) {
      int n = std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", total);
      bufs.emplace_back(sizeLine, static_cast<std::size_t>(n));
    }
    for (auto p : pieces) bufs.emplace_back(p.data(), p.size());
    if (chunked_) bufs.emplace_back("\r\n", 2);
    beast::error_code ec;
    asio::write(sock_, bufs, ec);
    return !ec;
  }

 private:
  tcp::socket& sock_;
  bool chunked_;
};

void handleStream(AppServer::Impl& srv, Exchange& ex) {
  // HTTP/1.0 clients cannot take chunked encoding, so their body is raw and ends when the
  // connection closes.
  const bool chunked = ex.req.version() >= 11;
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=" + std::string(kBoundary) +
                     "\r\nCache-Control: no-cache\r\nConnection: keep-alive\r\n";
  head += chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "\r\n";
  // Replaces the 1.1 in the status line (offset 5, three characters) with 1.0.
  if (ex.req.version() < 11) head.replace(5, 3, "1.0");
  beast::error_code ec;
  asio::write(ex.sock, asio::buffer(head), ec);
  // The stream never ends on its own; the connection closes with it.
  ex.keepAlive = false;
  // HEAD gets only the header; a write error also ends the handler, and serveConn then closes the
  // connection.
  if (ec || ex.isHead()) return;

  const int fd = ex.sock.native_handle();
  // Only force stops a stream: it counts as an active request, so shutdown waits the whole grace
  // period for it before forcing.
  const std::stop_token stop = srv.forceStop.get_token();
  StreamWriter out(ex.sock, chunked);
  const std::string partHead = "--" + std::string(kBoundary) + "\r\nContent-Type: image/jpeg\r\n\r\n";
  const std::string nextPart = "\r\n" + partHead;
  std::uint64_t last = 0;

  // Ticker mode wakes every period whether or not a frame is new and sends each part whole,
  // delimiter first and with its own Content-Length.
  if (srv.streamMode.load() == AppServer::StreamMode::Ticker) {
    auto next = Clock::now() + kStreamPeriod;
    while (!stop.stop_requested() && !clientGone(fd)) {
      // A false result from sleepFor is taken as a stop and ends the stream.
      if (!sleepFor(stop, next - Clock::now())) break;
      next += kStreamPeriod;
      FrameSnapshot snap = srv.store->Snapshot();
      // A missing or unchanged frame sends nothing, so a still picture goes out once.
      if (!snap.jpeg || snap.version == last) continue;
      last = snap.version;
      std::string lengthLine = "Content-Length: " + std::to_string(snap.jpeg->size()) + "\r\n\r\n";
      std::string_view jpeg(reinterpret_cast<const char*>(snap.jpeg->data()), snap.jpeg->size());
      if (!out.write({"--", kBoundary, "\r\n", "Content-Type: image/jpeg\r\n", lengthLine, jpeg, "\r\n"})) break;
    }
    return;
  }

  // A browser shows a part once the next part's header has arrived, so every
  // image is followed at once by the next delimiter and header block.
  bool opened = false;
  Clock::time_point lastSent{};
  while (!stop.stop_requested() && !clientGone(fd)) {
    std::uint64_t v = srv.store->waitForVersionAfter(last, stop, 100ms);
    // A result equal to last or 0 sends nothing and loops back to check the stop token and
    // clientGone again.
    if (v == last || v == 0) continue;
    const auto due = lastSent + kStreamPeriod;
    // Frames faster than the period are held back: lastSent at t and a new version at t+10ms sleep
    // until t+33ms, then the newest snapshot is taken and any versions in between are dropped.
    if (Clock::now() < due && !sleepFor(stop, due - Clock::now())) break;
    FrameSnapshot snap = srv.store->Snapshot();
    if (!snap.jpeg || snap.version == last) continue;
    // The period counts from the snapshot, so the time the write takes does
    // not stretch it.
    const auto taken = Clock::now();
    std::string_view jpeg(reinterpret_cast<const char*>(snap.jpeg->data()), snap.jpeg->size());
    // The first image also carries the opening delimiter; every write ends with the header block
    // of the part to come.
    bool ok = opened ? out.write({jpeg, nextPart}) : out.write({partHead, jpeg, nextPart});
    if (!ok) break;
    opened = true;
    last = snap.version;
    lastSent = taken;
  }
}

// Order does not matter, since dispatch takes the longest matching path; /api/files/send and
// /api/viewer/files/send share the viewer handler.
const Route kRoutes[] = {
    {"/", http::verb::get, handleIndex},
    {"/remote", http::verb::get, handleRemote},
    {"/stream.mjpg", http::verb::get, handleStream},
    {"/control", http::verb::post, handleControl},
    {"/api/host/control", http::verb::post, handleHostControl},
    {"/api/state", http::verb::get, handleState},
    {"/api/auth/login", http::verb::post, handleAuthLogin},
    {"/api/auth/logout", http::verb::post, handleAuthLogout},
    {"/api/host/start", http::verb::post, handleHostStart},
    {"/api/host/stop", http::verb::post, handleHostStop},
    {"/api/host/regenerate", http::verb::post, handleHostRegenerate},
    {"/api/viewer/connect", http::verb::post, handleViewerConnect},
    {"/api/viewer/disconnect", http::verb::post, handleViewerDisconnect},
    {"/api/files/send", http::verb::post, handleViewerFileSend},
    {"/api/viewer/files/send", http::verb::post, handleViewerFileSend},
    {"/api/host/files/send", http::verb::post, handleHostFileSend},
    {"/api/host/files/accept", http::verb::post, handleHostFileAccept},
    {"/api/host/files/reject", http::verb::post, handleHostFileReject},
    {"/api/viewer/files/accept", http::verb::post, handleViewerFileAccept},
    {"/api/viewer/files/reject", http::verb::post, handleViewerFileReject},
    {"/api/host/access/allow", http::verb::post, handleHostAccessAllow},
    {"/api/host/access/deny", http::verb::post, handleHostAccessDeny},
    {"/api/stop", http::verb::post, handleStop},
    {"/assets/", http::verb::get, handleAsset},
};

// The most specific route that takes the method, or the 405 answer with the
// methods the matching paths do take.
void dispatch(AppServer::Impl& srv, Exchange& ex) {
  const Route* best = nullptr;
  std::set<std::string> allowed;
  for (const auto& r : kRoutes) {
    if (!pathMatches(r.path, ex.path)) continue;
    // Since "/" ends in a slash it matches every path: an unknown GET path serves index.html, and
    // any other method on it answers 405 with Allow: GET, HEAD.
    if (r.method == http::verb::get) {
      allowed.insert("GET");
      allowed.insert("HEAD");
    } else {
      allowed.insert(std::string(http::to_string(r.method)));
    }
    // Among routes that take the method the longer pattern wins: GET /api/state matches "/" and
    // "/api/state" and runs handleState.
    if (methodAccepted(r.method, ex.req.method()) && (best == nullptr || r.path.size() > best->path.size())) best = &r;
  }
  if (best != nullptr) {
    best->handler(srv, ex);
    return;
  }
  std::string allow;
  // allowed is a std::set, so methods come out sorted and once each, as in GET, HEAD, POST.
  for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
  ex.reply(http::status::method_not_allowed, "text/plain; charset=utf-8", "Method Not Allowed\n",
           {{"Allow", allow}, {"X-Content-Type-Options", "nosniff"}});
}

// The local-API checks of every request. False when it has been answered.
bool guardRequest(const LocalGuard& guard, Exchange& ex) {
  auto hostField = ex.req[http::field::host];
  // Host is checked for every method, GET included; the body is left unread, so the connection
  // closes after the 421.
  if (!guard.hostAllowed(std::string_view(hostField.data(), hostField.size()))) {
    ex.keepAlive = false;
    ex.fail(http::status::misdirected_request, "unknown host: the UI answers only on its own address");
    return false;
  }
  const auto m = ex.req.method();
  // Only methods other than GET and HEAD get the Origin check, falling back to Referer when Origin
  // is absent; with neither header the request passes.
  if (m == http::verb::get || m == http::verb::head) return true;
  auto origin = ex.req.find(http::field::origin);
  bool allowed = true;
  if (origin != ex.req.end()) {
    allowed = guard.originAllowed(std::string_view(origin->value().data(), origin->value().size()));
  } else if (auto ref = ex.req.find(http::field::referer); ref != ex.req.end()) {
    allowed = guard.refererAllowed(std::string_view(ref->value().data(), ref->value().size()));
  }
  if (!allowed) {
    ex.keepAlive = false;
    ex.fail(http::status::forbidden, "cross-origin request refused");
    return false;
  }
  return true;
}

}  // namespace

// Runs one connection on its own detached thread: waits idle, reads a header, guards and
// dispatches, drains leftovers and repeats while keep-alive holds; then it lingers and unregisters
// itself.
void AppServer::Impl::serveConn(std::uint64_t id, tcp::socket sock) {
  beast::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  ConnStream stream(sock, forceFd);
  beast::flat_buffer buf;
  // Copied once under mu so requests here never lock for it; start emplaces the guard before any
  // connection thread exists, so it is always engaged.
  const LocalGuard guardCopy = [&] {
    std::lock_guard lock(mu);
    return *guard;
  }();

  for (;;) {
    // Idle: wait for the next request without a time limit, but leave as
    // soon as shutdown begins.
    if (buf.size() == 0) {
      // Pipelined bytes already in buf skip this wait because the enclosing test is false.
      pollfd fds[2] = {{sock.native_handle(), POLLIN, 0}, {shutdownFd, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      // A poll failure with no shutdown signal also ends the connection.
      if (fds[1].revents != 0 || n <= 0) break;
    }
    {
      std::lock_guard lock(mu);
      // Checked under mu so no request becomes active once shutdown has begun; activeConns then
      // tells the grace wait this connection is mid-request.
      if (shuttingDown) break;
      activeConns.insert(id);
    }
    Parser parser;
    parser.header_limit(kMaxHeaderBytes);
    // Unlimited here; each handler bounds how much it reads.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    stream.setDeadline(Clock::now() + kHeaderReadLimit);
    http::read_header(stream, buf, parser, ec);
    if (ec == http::error::need_buffer) ec = {};  // the body waits for a buffer of its handler
    stream.setDeadline(std::nullopt);
    bool keep = false;
    if (ec) {
      // Disconnects, timeouts and forced aborts close silently; only a malformed or oversized
      // header gets the 400, after which the loop ends since keep is false.
      if (ec != http::error::end_of_stream && ec != beast::error::timeout && ec != asio::error::operation_aborted &&
          ec != asio::error::eof && ec != asio::error::connection_reset) {
        std::string_view bad = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request";
        asio::write(sock, asio::buffer(bad), ec);
      }
    } else {
      Exchange ex(*this, sock, stream, buf, parser);
      {
        std::lock_guard lock(mu);
        // A request read while shutdown begins is answered with Connection: close.
        if (shuttingDown) ex.keepAlive = false;
      }
      if (guardRequest(guardCopy, ex)) dispatch(*this, ex);
      keep = ex.keepAlive;
      // Drop a small unread body so the connection can be reused.
      if (keep && !parser.is_done()) {
        // A client that sent Expect and was never sent 100 Continue may still be holding its body
        // back, so the connection closes instead of draining.
        if (ex.req[http::field::expect].size() > 0 && !ex.continueSent) {
          keep = false;
        } else {
          std::size_t drained = 0;
          char scratch[16384];
          while (keep && !parser.is_done()) {
            auto n = ex.readSome(scratch, sizeof scratch);
            // A read error, or more than 256 KiB drained in total, gives up on reuse.
            if (!n || (drained += *n) > kDrainLimit) keep = false;
          }
        }
      }
    }
    {
      std::lock_guard lock(mu);
      activeConns.erase(id);
      // Shutdown begun during the request also ends keep-alive.
      keep = keep && !shuttingDown;
    }
    // Wakes the shutdown thread, whose grace wait ends once activeConns is empty.
    cv.notify_all();
    if (!keep) break;
  }
  // Close our side first and let the client's remaining bytes drain for a
  // moment: closing with unread input would reset the connection and could
  // destroy the answer before the client has read it.
  sock.shutdown(tcp::socket::shutdown_send, ec);
  const auto lingerUntil = Clock::now() + 500ms;
  for (char scratch[16384];;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(lingerUntil - Clock::now()).count();
    if (left <= 0) break;
    pollfd fds[2] = {{sock.native_handle(), POLLIN, 0}, {forceFd, POLLIN, 0}};
    // forceFd cuts the linger short; recv returning 0 (the client closed) or an error ends it.
    if (::poll(fds, 2, static_cast<int>(left)) <= 0 || fds[1].revents != 0) break;
    if (::recv(sock.native_handle(), scratch, sizeof scratch, MSG_DONTWAIT) <= 0) break;
  }
  {
    std::lock_guard lock(mu);
    // The entry goes before the close, both under mu, so force never shuts down a descriptor
    // number that may already be reused.
    conns.erase(id);
    sock.close(ec);
    --connThreads;
    cv.notify_all();
  }
}

// Blocks the calling thread in the accept loop until shutdown begins, then returns ok.
Status AppServer::Impl::start(std::stop_token stop) {
  {
    std::lock_guard lock(mu);
    if (started) return Error("ui server already started");
    started = true;
  }
  std::string host, port;
  if (!splitHostPort(addr, host, port)) return errorf("listen tcp %s: missing port in address", addr);

  logger->info("starting local app UI", {{"addr", addr}});

  beast::error_code ec;
  tcp::resolver resolver(ioc);
  // numeric_service makes the port a number; a service name such as http fails to resolve.
  auto results = resolver.resolve(host.empty() ? "0.0.0.0" : host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) return errorf("listen tcp %s: %s", addr, ec ? ec.message() : "no address");
  // Only the first resolved address is bound.
  tcp::endpoint ep = results.begin()->endpoint();
  tcp::acceptor acceptor(ioc);
  acceptor.open(ep.protocol(), ec);
  // Programs the process starts (xdg-open and the browser it launches) must
  // not inherit the listening socket and keep the port after we exit.
  if (!ec) ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // Non-blocking so a connection that vanishes between poll and accept gives would_block instead
  // of stalling the loop.
  if (!ec) acceptor.non_blocking(true, ec);
  if (ec) return errorf("listen tcp %s: %s", addr, ec.message());

  // The real bound port, so an address with port 0 reports the one the system chose; IPv6
  // addresses are bracketed.
  const auto local = acceptor.local_endpoint(ec);
  {
    std::lock_guard lock(mu);
    const std::string ip = local.address().to_string();
    boundAddr = (local.address().is_v6() ? "[" + ip + "]" : ip) + ":" + std::to_string(local.port());
    guard.emplace(host, local.port());
  }
  // Wakes waitListening.
  cv.notify_all();

  // Requesting stop on the token begins shutdown; if stop was already requested the callback runs
  // at once, and it is unregistered when start returns.
  std::stop_callback onStop(stop, [this] { beginShutdown(); });

  for (;;) {
    pollfd fds[2] = {{acceptor.native_handle(), POLLIN, 0}, {shutdownFd, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (fds[1].revents != 0) break;
    tcp::socket sock(ioc);
    acceptor.accept(sock, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::connection_aborted) continue;
    if (ec) {
      // Out of descriptors and the like: back off briefly, as the load may pass.
      logger->warn("ui accept failed", {{"error", ec.message()}});
      std::this_thread::sleep_for(10ms);
      continue;
    }
    // Accepted sockets go back to blocking mode; connection I/O relies on blocking calls guarded
    // by poll.
    sock.non_blocking(false, ec);
    ::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC);
    std::uint64_t id;
    {
      std::lock_guard lock(mu);
      // Registered under mu before the thread starts, so force and ~Impl see the connection before
      // it runs; on shutdown the socket is dropped and closes as sock leaves scope.
      if (shuttingDown) break;
      id = nextConnId++;
      conns[id] = sock.native_handle();
      ++connThreads;
    }
    std::thread([this, id, s = std::move(sock)]() mutable { serveConn(id, std::move(s)); }).detach();
  }
  acceptor.close(ec);
  return okStatus();
}

// Runs once: shutdownFd sends idle connections and the accept loop away, and a helper thread waits
// up to kShutdownGrace for active requests before forcing.
void AppServer::Impl::beginShutdown() {
  std::lock_guard lock(mu);
  if (shuttingDown) return;
  shuttingDown = true;
  signalFd(shutdownFd);
  shutdownThread = std::thread([this] {
    std::unique_lock l(mu);
    // Ends early when activeConns empties or force has already run; serveConn and force notify cv.
    cv.wait_for(l, kShutdownGrace, [&] { return activeConns.empty() || forced; });
    l.unlock();
    force();
  });
}

// Runs once: shutdown(SHUT_RDWR) makes blocked reads and writes on every registered socket return,
// while forceFd and forceStop wake threads waiting in poll or on the stop token.
void AppServer::Impl::force() {
  std::lock_guard lock(mu);
  if (forced) return;
  forced = true;
  signalFd(forceFd);
  forceStop.request_stop();
  for (const auto& [id, fd] : conns) ::shutdown(fd, SHUT_RDWR);
  cv.notify_all();
}

// ---- AppServer ----

AppServer::AppServer(std::shared_ptr<Logger> logger, std::string addr, std::shared_ptr<FrameStore> store, AppState initial)
    : impl_(std::make_unique<Impl>(std::move(logger), std::move(addr), std::move(store), std::move(initial))) {}

AppServer::~AppServer() = default;

Status AppServer::Start(std::stop_token stop) { return impl_->start(std::move(stop)); }

// Built from the configured address, so a port 0 stays 0 here; waitListening gives the port
// actually bound.
std::string AppServer::URL() const { return format("http://%s/", impl_->addr); }

// The bound host:port once start has bound, or an empty string if wait passes first.
std::string AppServer::waitListening(std::chrono::milliseconds wait) const {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait_for(lock, wait, [&] { return !impl_->boundAddr.empty(); });
  return impl_->boundAddr;
}

void AppServer::setStreamMode(StreamMode mode) { impl_->streamMode.store(mode); }

// Counts every registered socket, idle keep-alive and lingering ones included.
std::size_t AppServer::openConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns.size();
}

// Each setter replaces its handler under the slot's lock; a request already holding a copy
// finishes with the old one.
void AppServer::SetStateProvider(StateProvider fn) { impl_->onState.set(std::move(fn)); }
void AppServer::SetHostStartHandler(ActionHandler fn) { impl_->onHostStart.set(std::move(fn)); }
void AppServer::SetHostStopHandler(ActionHandler fn) { impl_->onHostStop.set(std::move(fn)); }
void AppServer::SetHostRegenerateHandler(ActionHandler fn) { impl_->onHostRegen.set(std::move(fn)); }
void AppServer::SetViewerConnectHandler(ViewerConnectHandler fn) { impl_->onViewerConnect.set(std::move(fn)); }
void AppServer::SetViewerDisconnectHandler(ActionHandler fn) { impl_->onViewerDisconnect.set(std::move(fn)); }
void AppServer::SetControlHandler(ControlHandler fn) { impl_->onControl.set(std::move(fn)); }
void AppServer::SetHostControlHandler(ControlHandler fn) { impl_->onHostControl.set(std::move(fn)); }
void AppServer::SetViewerFileSendHandler(FileSendHandler fn) { impl_->onViewerFileSend.set(std::move(fn)); }
void AppServer::SetHostFileSendHandler(FileSendHandler fn) { impl_->onHostFileSend.set(std::move(fn)); }
void AppServer::SetHostAccessAllowHandler(ActionHandler fn) { impl_->onHostAccessAllow.set(std::move(fn)); }
void AppServer::SetHostAccessDenyHandler(ActionHandler fn) { impl_->onHostAccessDeny.set(std::move(fn)); }
void AppServer::SetHostFileAcceptHandler(FileAcceptHandler fn) { impl_->onHostFileAccept.set(std::move(fn)); }
void AppServer::SetHostFileRejectHandler(FileRejectHandler fn) { impl_->onHostFileReject.set(std::move(fn)); }
void AppServer::SetViewerFileAcceptHandler(FileAcceptHandler fn) { impl_->onViewerFileAccept.set(std::move(fn)); }
void AppServer::SetViewerFileRejectHandler(FileRejectHandler fn) { impl_->onViewerFileReject.set(std::move(fn)); }
void AppServer::SetAuthLoginHandler(AuthLoginHandler fn) { impl_->onAuthLogin.set(std::move(fn)); }
void AppServer::SetAuthLogoutHandler(ActionHandler fn) { impl_->onAuthLogout.set(std::move(fn)); }
void AppServer::SetStopHandler(StopHandler fn) { impl_->onStop.set(std::move(fn)); }

std::unique_ptr<AppServer> NewAppServer(std::shared_ptr<Logger> logger, std::string addr,
                                        std::shared_ptr<FrameStore> store, AppState initial) {
  return std::make_unique<AppServer>(std::move(logger), std::move(addr), std::move(store), std::move(initial));
}

}  // namespace korvel

#include "ui_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "core/strings.h"

namespace korvel::testing {

using Clock = std::chrono::steady_clock;

RawConn::RawConn(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("connect failed");
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

RawConn::~RawConn() {
  if (fd_ >= 0) ::close(fd_);
}

// send can write only part of the data, so it loops. MSG_NOSIGNAL turns a closed peer into an
// error return instead of SIGPIPE. Returns false on an error or a zero write.
bool RawConn::sendAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void RawConn::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

// Leftover pending_ is returned whole before polling. Otherwise it waits up to the timeout and
// reads at most 64 KiB. A timeout and a close both return empty, and only eof tells them apart.
std::string RawConn::readSome(std::chrono::milliseconds timeout, bool* eof) {
  if (eof) *eof = false;
  if (!pending_.empty()) return std::exchange(pending_, std::string());
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return {};
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    if (eof) *eof = true;
    return {};
  }
  return std::string(buf, static_cast<std::size_t>(n));
}

// Stops at n bytes, the deadline or EOF, so it may return fewer than n bytes. Any surplus goes
// back into pending_.
std::string RawConn::readExactly(std::size_t n, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::string out;
  while (out.size() < n && Clock::now() < deadline) {
    bool eof = false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    std::string got = readSome(left, &eof);
    if (eof) break;
    out += got;
  }
  if (out.size() > n) {
    pending_ = out.substr(n);
    out.resize(n);
  }
  return out;
}

// The status is read from characters 9-11 of the status line, so "HTTP/1.1 404 Not Found" gives
// 404. Header names are lowercased and values trimmed, which also drops the \r left by splitting
// on \n. Returns nullopt if the header block is incomplete, the status line is under 12
// characters, or fewer body bytes than Content-Length arrive.
std::optional<HttpResponse> RawConn::readResponse(std::chrono::milliseconds timeout, bool headOnly) {
  auto deadline = Clock::now() + timeout;
  std::string data = std::exchange(pending_, std::string());
  bool eof = false;
  std::size_t headEnd;
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    if (eof || Clock::now() >= deadline) return std::nullopt;
    data += readSome(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()), &eof);
  }
  HttpResponse r;
  std::string head = data.substr(0, headEnd);
  std::string rest = data.substr(headEnd + 4);
  auto lines = split(head, '\n');
  if (lines.empty() || lines[0].size() < 12) return std::nullopt;
  r.status = std::stoi(lines[0].substr(9, 3));
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    // A repeated header overwrites the earlier value.
    r.headers[toLower(trimView(lines[i].substr(0, colon)))] = trim(lines[i].substr(colon + 1));
  }
  std::optional<std::size_t> length;
  if (headOnly) length = 0;
  if (auto cl = r.headers.find("content-length"); !headOnly && cl != r.headers.end()) length = std::stoul(cl->second);
  // With neither HEAD nor Content-Length, the body is whatever arrives before EOF or the deadline,
  // returned even when the deadline ends it.
  if (!length) {
    while (!eof && Clock::now() < deadline) {
      rest += readSome(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()), &eof);
    }
    r.body = rest;
    return r;
  }
  while (rest.size() < *length && !eof && Clock::now() < deadline) {
    rest += readSome(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()), &eof);
  }
  if (rest.size() < *length) return std::nullopt;
  r.body = rest.substr(0, *length);
  // Bytes past the body stay in pending_ for the next pipelined answer.
  pending_ = rest.substr(*length);
  return r;
}

HttpResponse httpRequest(int port, const std::string& method, const std::string& target, const std::string& body,
                         const std::vector<std::string>& extraHeaders, bool sendHost) {
  RawConn c(port);
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  if (sendHost) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& h : extraHeaders) req += h + "\r\n";
  // Content-Length is sent for any body and always for POST (0 when empty), so the server never
  // waits for a body that will not come.
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "Connection: close\r\n\r\n" + body;
  c.sendAll(req);
  auto r = c.readResponse();
  if (!r) throw std::runtime_error("no response to " + method + " " + target);
  return *r;
}

UiServer::UiServer(AppState initial, std::shared_ptr<FrameStore> store) : store_(store ? store : NewFrameStore()) {
  server_ = NewAppServer(discardLogger(), "127.0.0.1:0", store_, std::move(initial));
  thread_ = std::thread([this] {
    auto st = server_->Start(stop_.get_token());
    startedOk_ = st.ok();
  });
  addr_ = server_->waitListening(std::chrono::seconds(10));
  if (addr_.empty()) throw std::runtime_error("ui server did not listen");
  port_ = std::stoi(addr_.substr(addr_.rfind(':') + 1));
}

// Returns how long request_stop and the join took. A second call, as from the destructor after a
// test already stopped, finds the thread not joinable and returns almost at once.
std::chrono::milliseconds UiServer::stop() {
  auto t0 = Clock::now();
  stop_.request_stop();
  if (thread_.joinable()) thread_.join();
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
}

UiServer::~UiServer() {
  stop();
  // The server is released only after its thread has been joined.
  server_.reset();
}

}  // namespace korvel::testing

// A real AppServer on an ephemeral loopback port, and a tiny blocking HTTP
// client over plain sockets, for the UI server's tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "ui/app_server.h"

namespace korvel::testing {

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower case
  std::string body;

  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

// A connected socket to 127.0.0.1:port; closes on destruction.
class RawConn {
 public:
  explicit RawConn(int port);
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool sendAll(std::string_view data);
  // Reads what is there, waiting at most `timeout` for the first byte; empty
  // at end of stream or timeout. `eof` tells which.
  std::string readSome(std::chrono::milliseconds timeout, bool* eof = nullptr);
  // Reads until `n` bytes are buffered (or end/timeout) and returns them.
  std::string readExactly(std::size_t n, std::chrono::milliseconds timeout);
  // Reads one response with a Content-Length body (or up to end of stream).
  std::optional<HttpResponse> readResponse(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                           bool headOnly = false);
  void shutdownWrite();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string pending_;
};

// One request on a fresh connection. `extraHeaders` are full lines without CR LF.
HttpResponse httpRequest(int port, const std::string& method, const std::string& target, const std::string& body = "",
                         const std::vector<std::string>& extraHeaders = {}, bool sendHost = true);

class UiServer {
 public:
  explicit UiServer(AppState initial = {}, std::shared_ptr<FrameStore> store = nullptr);
  ~UiServer();

  AppServer& server() { return *server_; }
  FrameStore& store() { return *store_; }
  int port() const { return port_; }
  const std::string& addr() const { return addr_; }
  // Cancels the context and waits for Start to return; returns how long that took.
  std::chrono::milliseconds stop();

 private:
  std::shared_ptr<FrameStore> store_;
  std::unique_ptr<AppServer> server_;
  std::stop_source stop_;
  std::thread thread_;
  std::string addr_;
  int port_ = 0;
  bool startedOk_ = true;
};

}  // namespace korvel::testing

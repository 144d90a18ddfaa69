// GET "/api/state" from two keep-alive connections for a few seconds, with a
// provider shaped like the shell's (a copy of the state under a shared lock
// plus two pending-offer look-ups): latency p50/p99 and requests per second.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "ui/app_server.h"

using namespace korvel;
using Clock = std::chrono::steady_clock;

namespace {

// Opens a loopback TCP connection to the server's port and returns -1 if the connect fails.
// TCP_NODELAY sends each small request at once instead of holding it back behind an unacknowledged
// one, which would inflate the measured latency.
int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Reads one response with Content-Length; false on error.
bool readResponse(int fd, std::string& buf) {
  // Finds the end of the headers and the body length. A response is complete once buf holds
  // headers, the blank line and the body: with the header end at 100 and Content-Length 500, that
  // needs 604 bytes. Only that response is erased, so bytes already received for the next one stay
  // in buf.
  for (;;) {
    auto end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      auto cl = buf.find("Content-Length: ");
      // cl < end keeps the length to this response's own headers; a missing header gives npos,
      // which is never below end, so the length is 0. The offset 16 is the length of
      // "Content-Length: ".
      std::size_t len = cl < end ? std::stoul(buf.substr(cl + 16)) : 0;
      if (buf.size() >= end + 4 + len) {
        buf.erase(0, end + 4 + len);
        return true;
      }
    }
    char tmp[65536];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    // A closed connection (0) or an error (-1) ends this client's loop.
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
  }
}

}  // namespace

int main() {
  AppState state;
  state.Host = {true, "123456789", "654321", false, ""};
  state.Auth = {true, "user@example.com", "https://accounts.example.com"};
  state.Policy = {true, true, true, true, true};
  // Fifty chat lines give the copied state a realistic size.
  for (int i = 0; i < 50; ++i) state.Chat.push_back({1700000000000 + i, i % 2 ? "вы" : "viewer", "сообщение номер " + std::to_string(i)});
  std::shared_mutex stateLock;

  // Port 0 lets the system pick a free port, and waitListening reports the address that was
  // actually bound.
  auto server = NewAppServer(discardLogger(), "127.0.0.1:0", NewFrameStore(), AppState{});
  // The provider holds the shared lock only while copying. It clears the incoming-file fields on
  // the copy after the lock is released, as the shell's provider does.
  server->SetStateProvider([&] {
    AppState copy;
    {
      std::shared_lock lock(stateLock);
      copy = state;
    }
    copy.HostIncomingFile = {};
    copy.ViewerIncomingFile = {};
    return copy;
  });
  std::stop_source stop;
  std::thread serve([&] { (void)server->Start(stop.get_token()); });
  const std::string addr = server->waitListening(std::chrono::seconds(10));
  const int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  const std::string request = "GET /api/state HTTP/1.1\r\nHost: " + addr + "\r\n\r\n";

  constexpr auto kDuration = std::chrono::seconds(4);
  // Each client has its own latency vector, so the threads push samples without sharing a
  // container.
  std::vector<std::vector<double>> lat(2);
  std::vector<std::thread> clients;
  const auto t0 = Clock::now();
  for (int c = 0; c < 2; ++c) {
    clients.emplace_back([&, c] {
      int fd = connectTo(port);
      std::string buf;
      // A client stops at the first request it would start after kDuration, so the run ends
      // slightly after 4 s.
      while (Clock::now() - t0 < kDuration) {
        auto s = Clock::now();
        // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE
        // and ending the process.
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) <= 0 || !readResponse(fd, buf)) break;
        lat[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
      }
      ::close(fd);
    });
  }
  for (auto& t : clients) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  // Picks the sample at index p times the count, capped at the last sample. For example, with 1000
  // sorted samples p99 is all[990]. With no samples the result is 0.
  auto pct = [&](double p) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<std::size_t>(p * all.size()))]; };
  std::printf("ui_state_latency_p50: %.1f us\n", pct(0.50));
  std::printf("ui_state_latency_p99: %.1f us\n", pct(0.99));
  // The rate divides every completed request by the whole elapsed time, including the wait for
  // both threads to finish.
  std::printf("ui_state_requests_per_second: %.0f req/s\n", all.size() / secs);
  // Stopping comes after the clients have finished, and join waits for Start to return on the
  // serving thread.
  stop.request_stop();
  serve.join();
  return 0;
}

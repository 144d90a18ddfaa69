// MJPEG fan-out: one producer stores 100 KB frames at 60 frames/s while N
// clients hold "/stream.mjpg" open; prints the parts per second each stream
// received (the stream sends at most one part per 33 ms, so ~30 is the ceiling).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ui/app_server.h"

using namespace korvel;
using Clock = std::chrono::steady_clock;

namespace {

// Returns -1 if the connection fails.
int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  return fd;
}

}  // namespace

int main() {
  auto store = NewFrameStore();
  auto server = NewAppServer(discardLogger(), "127.0.0.1:0", store, AppState{});
  std::stop_source stop;
  std::thread serve([&] { (void)server->Start(stop.get_token()); });
  const std::string addr = server->waitListening(std::chrono::seconds(10));
  // Port 0 lets the system pick the port; the chosen port follows the last colon of the listening
  // address.
  const int port = std::stoi(addr.substr(addr.rfind(':') + 1));

  std::mt19937 rng(1);
  std::vector<std::uint8_t> frame(100 * 1024);
  for (auto& b : frame) b = static_cast<std::uint8_t>('a' + rng() % 26);  // never contains the delimiter

  for (int n : {1, 4, 16, 32}) {
    std::atomic<bool> running = true;
    std::atomic<bool> counting = false;
    // One counter per client. Each is written only by its own thread and read after join.
    std::vector<std::uint64_t> parts(static_cast<std::size_t>(n));
    std::vector<std::thread> clients;
    for (int i = 0; i < n; ++i) {
      clients.emplace_back([&, i] {
        int fd = connectTo(port);
        std::string req = "GET /stream.mjpg HTTP/1.1\r\nHost: " + addr + "\r\n\r\n";
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        const std::string marker = "\r\n--frame\r\n";
        std::string tail;
        std::vector<char> buf(1 << 20);
        while (running) {
          ssize_t got = ::recv(fd, buf.data(), buf.size(), 0);
          if (got <= 0) break;
          // tail carries the previous read's last bytes, so a marker split across two recv calls
          // is still found.
          std::string hay = tail + std::string(buf.data(), static_cast<std::size_t>(got));
          // Searching from at + 1 finds every occurrence, overlapping ones included.
          for (std::size_t at = hay.find(marker); at != std::string::npos; at = hay.find(marker, at + 1)) {
            if (counting) ++parts[i];
          }
          // Keeps marker.size() - 1 bytes, 10 for this 11-byte marker. That is enough to complete
          // a split marker but too few to count a whole one twice.
          tail = hay.substr(hay.size() > marker.size() ? hay.size() - marker.size() + 1 : 0);
        }
        ::close(fd);
      });
    }
    // Gives every client 300 ms to connect and start streaming before counting begins.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    counting = true;
    const auto t0 = Clock::now();
    auto next = t0;
    // Three seconds at 16667 µs steps is about 60 frames per second. sleep_until on an accumulated
    // deadline keeps delays from adding up.
    while (Clock::now() - t0 < std::chrono::seconds(3)) {
      store->SetFrame(frame, 1920, 1080);
      next += std::chrono::microseconds(16667);
      std::this_thread::sleep_until(next);
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    counting = false;
    running = false;
    store->SetFrame(frame, 1920, 1080);  // wakes the readers
    for (auto& c : clients) c.join();
    double total = 0, worst = 1e9;
    for (auto p : parts) {
      total += static_cast<double>(p);
      worst = std::min(worst, static_cast<double>(p));
    }
    // The mean over all streams and the slowest stream, each divided by the measured seconds.
    std::printf("mjpeg_fanout_%d_streams_fps_per_stream: %.1f frames/s\n", n, total / n / secs);
    std::printf("mjpeg_fanout_%d_streams_fps_slowest_stream: %.1f frames/s\n", n, worst / secs);
  }
  stop.request_stop();
  serve.join();
  return 0;
}

// Data-channel throughput between two in-process peers: 64 MB in 16405-byte
// binary messages (a file chunk's size) with the send path's flow control.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "../tests/integration/rtc/peer_pair.h"

namespace {

// Resident set size in kB from /proc/self/status ("VmRSS" or "VmHWM").
long procStatusKB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // rfind(key, 0) == 0 is a prefix test. std::stol starts right after the colon, skips the
    // padding and stops at " kB", so "VmRSS:   12345 kB" yields 12345.
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(line.find(':') + 1));
  }
  // Returns 0 when the file cannot be read or no line starts with the key.
  return 0;
}

}  // namespace

int main() {
  using namespace korvel;
  using clock = std::chrono::steady_clock;
  constexpr std::size_t kMessage = 16405;
  constexpr std::size_t kTotal = 64u << 20;
  // Rounds up so at least 64 MiB is sent. 67108864 / 16405 is about 4090.7, so 4091 messages, or
  // 67112855 bytes.
  constexpr std::size_t kCount = (kTotal + kMessage - 1) / kMessage;

  testing::PeerPair pair(testing::PeerPair::Options{});
  if (Status s = pair.create(); !s) {
    std::fprintf(stderr, "create: %s\n", s.error().text().c_str());
    return 1;
  }
  if (Status s = pair.connect(); !s) {
    std::fprintf(stderr, "connect: %s\n", s.error().text().c_str());
    return 1;
  }
  // Taken after the peers are connected, so setup memory does not count as growth.
  const long rssBefore = procStatusKB("VmRSS:");

  std::atomic<std::size_t> received{0};
  clock::time_point lastArrival;
  std::jthread reader([&](std::stop_token st) {
    // Stops once every sent byte has arrived, or when pop comes back empty.
    while (received.load() < kCount * kMessage) {
      auto m = pair.host()->Messages().pop(st);
      if (!m) return;
      received += m->Data.size();
      // Written only by this thread; main reads it only after join.
      lastArrival = clock::now();
    }
  });

  std::vector<std::uint8_t> chunk(kMessage, 0xF2);
  std::uint64_t peakBuffered = 0;
  long peakRSS = rssBefore;
  const auto start = clock::now();
  for (std::size_t i = 0; i < kCount; ++i) {
    if (Status s = pair.viewer()->SendBinary(chunk); !s) {
      std::fprintf(stderr, "send %zu: %s\n", i, s.error().text().c_str());
      return 1;
    }
    // Sampled after every send to catch the largest backlog the send path held.
    peakBuffered = std::max(peakBuffered, pair.viewer()->BufferedAmount());
    // /proc is read on every 256th send, about 16 times in all, to keep its cost out of the send
    // loop.
    if (i % 256 == 0) peakRSS = std::max(peakRSS, procStatusKB("VmRSS:"));
  }
  reader.join();
  // Runs from the first send to the last arrival, so draining the buffer is included.
  const double seconds = std::chrono::duration<double>(lastArrival - start).count();
  const double mb = static_cast<double>(kCount * kMessage) / 1e6;

  std::printf("datachannel_throughput: %.1f MB/s\n", mb / seconds);
  std::printf("datachannel_transfer_time: %.2f s\n", seconds);
  std::printf("datachannel_peak_buffered: %llu bytes\n", static_cast<unsigned long long>(peakBuffered));
  std::printf("datachannel_rss_growth: %.1f MB\n", (peakRSS - rssBefore) / 1024.0);
  std::printf("datachannel_peak_rss: %.1f MB\n", procStatusKB("VmHWM:") / 1024.0);
  (void)pair.viewer()->Close();
  (void)pair.host()->Close();
  return 0;
}

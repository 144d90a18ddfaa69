// RTP through the paced video track between two in-process peers: frames of
// 100 and 300 KB at 30 and 60 fps, cut into 1200-byte packets and written
// all at once per frame, as the video sender does.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "../tests/integration/rtc/peer_pair.h"
#include "support.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct Run {
  int fps;
  std::size_t frameBytes;
};

}  // namespace

int main() {
  using namespace korvel;
  using namespace std::chrono_literals;
  testing::PeerPair pair(testing::PeerPair::Options{});
  // s is reused for connect, so the error printed is the one from whichever step failed.
  if (Status s = pair.create(); !s || !(s = pair.connect())) {
    std::fprintf(stderr, "setup: %s\n", s.error().text().c_str());
    return 1;
  }
  auto track = pair.hostTrack();
  std::uint16_t seq = 0;
  std::uint32_t ts = 0;

  // Warm-up until the viewer's track exists.
  std::shared_ptr<RemoteTrack> remote;
  // Up to 200 tiny single-packet frames, each followed by a 50 ms wait, so at most about 10 s.
  for (int i = 0; i < 200 && !remote; ++i) {
    RTPPacket p;
    p.SequenceNumber = seq++;
    p.Timestamp = ts;
    // 3000 ticks of the 90 kHz RTP clock is one 30 fps frame.
    ts += 3000;
    p.Marker = true;
    p.Payload.assign(100, 0);
    (void)track->WriteRTP(p);
    if (auto got = pair.viewerTracks.popFor(50ms)) remote = *got;
  }
  if (!remote) {
    std::fprintf(stderr, "no remote track\n");
    return 1;
  }

  std::mutex mu;
  std::map<std::uint32_t, clock_type::time_point> frameStart;  // by RTP timestamp
  std::vector<double> latenciesMs;
  std::atomic<std::uint64_t> receivedPackets{0};
  std::uint32_t measureFrom = 0;
  std::jthread reader([&](std::stop_token st) {
    while (true) {
      auto p = remote->ReadRTP(st);
      if (!p) return;
      std::lock_guard lock(mu);
      // Unsigned subtraction is robust to wrap-around. A timestamp before measureFrom, say 900
      // against 1000, gives 4294967196, which is above 2^31, so warm-up and earlier runs are
      // skipped.
      if (p->Timestamp - measureFrom > 0x80000000u) continue;  // warm-up or an earlier run
      ++receivedPackets;
      // The marker packet ends a frame, so the latency runs from the frame's first write to the
      // arrival of its last packet.
      if (p->Marker) {
        auto it = frameStart.find(p->Timestamp);
        if (it != frameStart.end()) {
          latenciesMs.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - it->second).count());
        }
      }
    }
  });

  const Run runs[] = {{30, 100 * 1000}, {30, 300 * 1000}, {60, 100 * 1000}, {60, 300 * 1000}};
  std::vector<std::uint8_t> frame(300 * 1000);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);

  for (const Run& run : runs) {
    {
      std::lock_guard lock(mu);
      frameStart.clear();
      latenciesMs.clear();
      // The next timestamp to be sent, so only this run's packets are counted.
      measureFrom = ts;
      receivedPackets = 0;
    }
    const auto period = std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(1.0 / run.fps));
    // Four seconds of frames at each rate.
    const int frames = run.fps * 4;
    std::uint64_t sentPackets = 0;
    const auto start = clock_type::now();
    auto next = start;
    for (int f = 0; f < frames; ++f) {
      std::this_thread::sleep_until(next);
      {
        std::lock_guard lock(mu);
        // Recorded under the lock before the first packet is written, so the reader always finds
        // the entry.
        frameStart[ts] = clock_type::now();
      }
      // 100000 bytes make 84 packets (the last holds 400 bytes); 300000 make exactly 250.
      for (std::size_t off = 0; off < run.frameBytes; off += 1200) {
        RTPPacket p;
        p.SequenceNumber = seq++;
        p.Timestamp = ts;
        p.Marker = off + 1200 >= run.frameBytes;
        p.Payload.assign(frame.begin() + off, frame.begin() + std::min(run.frameBytes, off + 1200));
        (void)track->WriteRTP(p);
        ++sentPackets;
      }
      // One frame period on the 90 kHz clock: 3000 ticks at 30 fps, 1500 at 60.
      ts += 90000 / run.fps;
      next += period;
    }
    const double sendSeconds = std::chrono::duration<double>(clock_type::now() - start).count();
    // Let the pacer and the jitter buffer drain.
    testing::waitFor([&] { return receivedPackets.load() >= sentPackets; }, 3s);
    std::vector<double> lat;
    {
      std::lock_guard lock(mu);
      lat = latenciesMs;
    }
    std::sort(lat.begin(), lat.end());
    // Clamped at zero when printed, in case more packets were counted than sent.
    const double loss = 100.0 * (1.0 - static_cast<double>(receivedPackets.load()) / sentPackets);
    const char* size = run.frameBytes == 100 * 1000 ? "100kb" : "300kb";
    std::printf("rtp_%dfps_%s_packets_per_s: %.0f packets/s\n", run.fps, size, sentPackets / sendSeconds);
    std::printf("rtp_%dfps_%s_loss: %.2f %%\n", run.fps, size, std::max(0.0, loss));
    std::printf("rtp_%dfps_%s_frame_latency_p50: %.1f ms\n", run.fps, size, lat.empty() ? 0 : lat[lat.size() / 2]);
    std::printf("rtp_%dfps_%s_frame_latency_p95: %.1f ms\n", run.fps, size,
                lat.empty() ? 0 : lat[std::min(lat.size() - 1, lat.size() * 95 / 100)]);
  }
  std::printf("rtp_pacer_discards: %u packets\n", track->PacketsDiscarded());
  std::printf("rtp_reader_queue_drops: %llu packets\n", static_cast<unsigned long long>(remote->PacketsDropped()));
  // The jthread joins when it is destroyed at the end of main.
  reader.request_stop();
  (void)pair.viewer()->Close();
  (void)pair.host()->Close();
  return 0;
}

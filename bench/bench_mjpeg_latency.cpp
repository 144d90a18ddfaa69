// Time from SetFrame to the new colour being readable in headless Chromium
// (an <img> on "/stream.mjpg" drawn to a canvas on every animation frame),
// with the original part layout on a blind 33 ms tick and with the current
// one (next part's header right after each image, woken by new frames).
// Needs node and tests/e2e/node_modules (scripts/install-deps.sh).
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/subprocess.h"
#include "support.h"
#include "ui/app_server.h"

using namespace korvel;

namespace {

// A solid 320×180 JPEG (4:4:4, quality 90). The buffer turbojpeg allocates is copied out and
// freed.
std::vector<std::uint8_t> solidJpeg(int r, int g, int b) {
  constexpr int kW = 320, kH = 180;
  std::vector<unsigned char> rgb(kW * kH * 3);
  for (int i = 0; i < kW * kH; ++i) {
    rgb[i * 3] = static_cast<unsigned char>(r);
    rgb[i * 3 + 1] = static_cast<unsigned char>(g);
    rgb[i * 3 + 2] = static_cast<unsigned char>(b);
  }
  tjhandle h = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(h, rgb.data(), kW, 0, kH, TJPF_RGB, &out, &size, TJSAMP_444, 90, 0);
  std::vector<std::uint8_t> jpeg(out, out + size);
  tjFree(out);
  tjDestroy(h);
  return jpeg;
}

// System clock rather than steady, so these times can be compared with the millisecond times the
// node process reports.
std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct Seen {
  int r, g, b;
  std::int64_t ms;
};

// Runs one measurement: frames every `intervalMs`; returns the latencies (ms).
std::vector<double> measure(AppServer& server, FrameStore& store, const std::string& url, AppServer::StreamMode mode,
                            int intervalMs, int frames) {
  // Set before node connects, so the whole stream uses this mode.
  server.setStreamMode(mode);
  const std::string script = testing::sourceDir() + "/tests/e2e/mjpeg_latency.js";
  auto proc = Process::start({.argv = {"node", script, url},
                              .stdinMode = ProcessOptions::Stream::Pipe,
                              .stdoutMode = ProcessOptions::Stream::Pipe,
                              .stderrMode = ProcessOptions::Stream::Inherit,
                              .extraEnv = {}});
  if (!proc) {
    std::fprintf(stderr, "cannot start node: %s\n", proc.error().text().c_str());
    return {};
  }
  std::mutex mu;
  std::vector<Seen> seen;
  bool ready = false;
  // Collects "ready" and "seen r g b ms" lines from node and ignores any others. It ends on EOF or
  // a read error.
  std::thread reader([&] {
    std::string buf;
    std::uint8_t chunk[4096];
    for (;;) {
      auto n = (*proc)->read(chunk);
      if (!n || *n == 0) break;
      buf.append(reinterpret_cast<char*>(chunk), *n);
      for (auto eol = buf.find('\n'); eol != std::string::npos; eol = buf.find('\n')) {
        std::string line = buf.substr(0, eol);
        buf.erase(0, eol + 1);
        std::lock_guard lock(mu);
        Seen s{};
        long long ms = 0;
        if (line == "ready") ready = true;
        else if (std::sscanf(line.c_str(), "seen %d %d %d %lld", &s.r, &s.g, &s.b, &ms) == 4) {
          s.ms = ms;
          seen.push_back(s);
        }
      }
    }
  });
  // Waits at most 60 s. The outcome is not checked, so a browser that never gets ready just yields
  // no sightings.
  testing::waitFor([&] {
    std::lock_guard lock(mu);
    return ready;
  }, std::chrono::seconds(60));
  // Distinct colours in turn, so every stored frame can be recognised.
  const int palette[6][3] = {{230, 30, 30}, {30, 220, 30}, {30, 30, 230}, {230, 230, 30}, {30, 220, 220}, {220, 30, 220}};
  std::vector<std::vector<std::uint8_t>> jpegs;
  for (const auto& c : palette) jpegs.push_back(solidJpeg(c[0], c[1], c[2]));
  std::vector<std::pair<int, std::int64_t>> stored;  // palette index, time
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto next = std::chrono::steady_clock::now();
  // Deadlines add up from one start, so frames stay intervalMs apart even when a sleep overshoots.
  for (int k = 0; k < frames; ++k) {
    stored.emplace_back(k % 6, nowMs());
    store.SetFrame(jpegs[k % 6], 320, 180);
    next += std::chrono::milliseconds(intervalMs);
    std::this_thread::sleep_until(next);
  }
  // Leaves 500 ms for the last frames to be seen before node's input is closed.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  (*proc)->closeStdin();
  reader.join();
  (void)(*proc)->wait();

  std::vector<double> lat;
  std::lock_guard lock(mu);
  auto near = [](const Seen& s, const int* c) {
    // Under 24 per channel absorbs JPEG and canvas rounding. Every two palette colours differ by
    // far more in some channel, so they cannot be confused.
    return std::abs(s.r - c[0]) < 24 && std::abs(s.g - c[1]) < 24 && std::abs(s.b - c[2]) < 24;
  };
  // from moves past each matched sighting, so no sighting is credited to two frames.
  std::size_t from = 0;
  for (std::size_t k = 0; k < stored.size(); ++k) {
    const auto [idx, t] = stored[k];
    // Until the same colour is stored again, a sighting of it belongs to frame k.
    const std::int64_t until = k + 6 < stored.size() ? stored[k + 6].second : t + 2000;
    for (std::size_t i = from; i < seen.size() && seen[i].ms <= until; ++i) {
      if (seen[i].ms >= t && near(seen[i], palette[idx])) {
        lat.push_back(static_cast<double>(seen[i].ms - t));
        from = i + 1;
        break;
      }
    }
  }
  return lat;
}

void report(const char* name, std::vector<double> lat, int frames) {
  std::sort(lat.begin(), lat.end());
  // The index is p × n clamped to the end, so 40 values at p95 give index 38; with no values it
  // gives -1.
  auto pct = [&](double p) { return lat.empty() ? -1.0 : lat[std::min(lat.size() - 1, static_cast<std::size_t>(p * lat.size()))]; };
  std::printf("%s_p50: %.0f ms\n", name, pct(0.5));
  std::printf("%s_p95: %.0f ms\n", name, pct(0.95));
  std::printf("%s_frames_seen: %zu of %d frames\n", name, lat.size(), frames);
}

}  // namespace

int main() {
  // Exits successfully so a missing browser dependency does not fail the suite.
  if (!std::filesystem::exists(testing::sourceDir() + "/tests/e2e/node_modules/playwright-core")) {
    std::printf("mjpeg_latency: skipped (run scripts/install-deps.sh for playwright-core)\n");
    return 0;
  }
  auto store = NewFrameStore();
  auto server = NewAppServer(discardLogger(), "127.0.0.1:0", store, AppState{});
  std::stop_source stop;
  std::thread serve([&] { (void)server->Start(stop.get_token()); });
  const std::string url = "http://" + server->waitListening(std::chrono::seconds(10));
  constexpr int kFrames = 40;
  for (int interval : {125, 33}) {
    // 1000 / 125 = 8 and 1000 / 33 = 30 (integer division).
    const std::string fps = std::to_string(1000 / interval) + "fps";
    report(("mjpeg_latency_ticker_" + fps).c_str(),
           measure(*server, *store, url, AppServer::StreamMode::Ticker, interval, kFrames), kFrames);
    report(("mjpeg_latency_prompt_" + fps).c_str(),
           measure(*server, *store, url, AppServer::StreamMode::Prompt, interval, kFrames), kFrames);
  }
  stop.request_stop();
  serve.join();
  return 0;
}

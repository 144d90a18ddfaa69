// Glass-to-glass latency: the host's Xvfb screen is filled with a colour that
// stands for a counter; the time until a picture of that colour is in the
// viewer's frame store, through the sender, two real Peers on loopback and
// the receiver, is one sample. JPEG and VP8 modes at 30 frames per second.
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "../tests/integration/rtc/peer_pair.h"
#include "support.h"
#include "video/frame_store.h"
#include "video/receiver.h"
#include "video/sender.h"

#include <X11/Xlib.h>
#undef Status

namespace korvel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kW = 1280;
constexpr int kH = 720;
constexpr int kSamples = 60;

struct RGB {
  int r, g, b;
};

// Eight colours far apart even after JPEG and VP8: the counter modulo 8.
const RGB kPalette[8] = {{255, 0, 0},   {0, 255, 0},   {0, 0, 255},   {255, 255, 0},
                         {255, 0, 255}, {0, 255, 255}, {255, 255, 255}, {0, 0, 0}};

// The centre colour of a JPEG, decoded at 1/8 size to keep the probe cheap.
bool centreColour(std::span<const std::uint8_t> jpeg, RGB* out) {
  static thread_local tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  if (tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &w, &h, &sub, &cs) != 0) return false;
  const int sw = (w + 7) / 8, sh = (h + 7) / 8;
  std::vector<std::uint8_t> px(static_cast<std::size_t>(sw) * sh * 3);
  if (tjDecompress2(tj, jpeg.data(), jpeg.size(), px.data(), sw, 0, sh, TJPF_RGB, TJFLAG_FASTDCT) != 0) return false;
  const std::uint8_t* c = px.data() + (static_cast<std::size_t>(sh / 2) * sw + sw / 2) * 3;
  *out = {c[0], c[1], c[2]};
  return true;
}

int nearest(RGB c) {
  int best = 0, bestD = 1 << 30;
  for (int i = 0; i < 8; ++i) {
    const int d = (c.r - kPalette[i].r) * (c.r - kPalette[i].r) + (c.g - kPalette[i].g) * (c.g - kPalette[i].g) +
                  (c.b - kPalette[i].b) * (c.b - kPalette[i].b);
    if (d < bestD) best = i, bestD = d;
  }
  return best;
}

void fill(Display* dpy, RGB c) {
  GC gc = XCreateGC(dpy, DefaultRootWindow(dpy), 0, nullptr);
  XSetForeground(dpy, gc, static_cast<unsigned long>(c.r) << 16 | static_cast<unsigned long>(c.g) << 8 | c.b);
  XFillRectangle(dpy, DefaultRootWindow(dpy), gc, 0, 0, kW, kH);
  XFreeGC(dpy, gc);
  XSync(dpy, False);
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

bool measure(const std::string& codec, const std::string& display) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return false;
  fill(dpy, kPalette[0]);

  testing::PeerPair pair(testing::PeerPair::Options{});
  if (!pair.create() || !pair.connect(30s)) {
    std::fprintf(stderr, "peers did not connect\n");
    return false;
  }
  auto sender = NewRTPVideoSender(discardLogger(), pair.hostTrack(), 0, 30, 85, kW, codec, "");
  auto store = NewFrameStore();
  RTPJPEGReceiver receiver(discardLogger(), store);
  std::jthread host([&](std::stop_token st) { sender->Run(st); });
  std::shared_ptr<RemoteTrack> remote;
  const auto deadline = Clock::now() + 60s;
  while (!remote && Clock::now() < deadline) {
    if (auto got = pair.viewerTracks.popFor(50ms)) remote = *got;
  }
  if (!remote) {
    std::fprintf(stderr, "no remote track\n");
    return false;
  }
  std::jthread viewer([&](std::stop_token st) { receiver.Run(st, remote); });

  // The first colour arriving means the stream runs (and VP8's decoder is up).
  std::uint64_t seen = 0;
  auto waitColour = [&](int index, Clock::time_point until) {
    while (Clock::now() < until) {
      seen = store->waitForVersionAfter(seen, {}, 100ms);
      RGB c;
      const auto snap = store->Snapshot();
      seen = snap.version;
      if (snap.version > 0 && centreColour(snap.bytes(), &c) && nearest(c) == index) return true;
    }
    return false;
  };
  if (!waitColour(0, Clock::now() + 60s)) {
    std::fprintf(stderr, "%s: no picture arrived\n", codec.c_str());
    return false;
  }

  std::mt19937 rng(7);
  std::vector<double> samples;
  for (int i = 1; i <= kSamples; ++i) {
    // A random phase against the capture clock.
    std::this_thread::sleep_for(std::chrono::microseconds(20000 + rng() % 33000));
    const int index = i % 8;
    fill(dpy, kPalette[index]);
    const auto t0 = Clock::now();
    if (!waitColour(index, t0 + 5s)) {
      std::fprintf(stderr, "%s: sample %d lost\n", codec.c_str(), i);
      continue;
    }
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  XCloseDisplay(dpy);
  host.request_stop();
  host.join();
  (void)pair.host()->Close();
  (void)pair.viewer()->Close();
  viewer.join();
  if (samples.empty()) return false;
  std::printf("glass_to_glass_%s_720p30_p50: %.1f ms\n", codec.c_str(), percentile(samples, 0.5));
  std::printf("glass_to_glass_%s_720p30_p95: %.1f ms\n", codec.c_str(), percentile(samples, 0.95));
  std::printf("glass_to_glass_%s_samples: %zu count\n", codec.c_str(), samples.size());
  return true;
}

int run() {
  auto xvfb = testing::Xvfb::start(kW, kH);
  if (!xvfb) {
    std::fprintf(stderr, "Xvfb: %s\n", xvfb.error().text().c_str());
    return 1;
  }
  testing::ScopedEnv env("DISPLAY", (*xvfb)->display().c_str());
  bool ok = measure("jpeg", (*xvfb)->display());
  ok = measure("vp8", (*xvfb)->display()) && ok;
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace korvel

int main() { return korvel::run(); }

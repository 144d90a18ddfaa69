// Cost of each stage of the host's video pipeline on a 1920x1080 Xvfb screen
// showing a desktop-like picture, the JPEG frame rate one core sustains next
// to ffmpeg's own x11grab + mjpeg on the same screen, and the VP8 mode's
// frame rate at 720p and 1080p.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "video/display.h"
#include "core/logger.h"
#include "core/subprocess.h"
#include "support.h"
#include "video/ffmpeg.h"
#include "video/imaging.h"
#include "video/packetizer.h"
#include "video/sender.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

namespace korvel {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kW = 1920;
constexpr int kH = 1080;
constexpr int kQuality = 85;

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Median of `n` timed runs of fn, in milliseconds.
template <typename F>
double medianMs(int n, F&& fn) {
  std::vector<double> t;
  for (int i = 0; i < n; ++i) {
    const auto start = Clock::now();
    fn();
    t.push_back(msSince(start));
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

void figure(const char* name, double value, const char* unit) { std::printf("%s: %.2f %s\n", name, value, unit); }

// Gradient background, two windows with lines of text-like detail, a
// photo-like area: roughly what a desktop costs to compress.
bool paintDesktop(const std::string& display) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return false;
  auto* px = static_cast<std::uint32_t*>(std::malloc(static_cast<std::size_t>(kW) * kH * 4));
  std::mt19937 rng(42);
  auto rgb = [](int r, int g, int b) {
    return static_cast<std::uint32_t>((r & 255) << 16 | (g & 255) << 8 | (b & 255));
  };
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) px[y * kW + x] = rgb(20 + x * 60 / kW, 60 + y * 80 / kH, 120);
  for (int win = 0; win < 2; ++win) {
    const int x0 = kW / 20 + win * kW / 2, y0 = kH / 10, ww = kW * 2 / 5, wh = kH * 7 / 10;
    for (int y = y0; y < y0 + wh; ++y) {
      for (int x = x0; x < x0 + ww; ++x) {
        std::uint32_t c = y < y0 + 30 ? rgb(50, 50, 60) : rgb(250, 250, 250);
        const int line = (y - y0 - 40) % 22;
        if (y > y0 + 40 && line >= 4 && line < 16 && rng() % 5 < 2 && x < x0 + ww - 40) c = rgb(30, 30, 30);
        px[y * kW + x] = c;
      }
    }
  }
  const int px0 = kW / 2 + kW / 10, py0 = kH / 2, pw = kW / 4, ph = kH / 4;
  for (int y = py0; y < py0 + ph; ++y) {
    for (int x = px0; x < px0 + pw; ++x) {
      const int n = static_cast<int>(rng() % 24);
      px[y * kW + x] = rgb(120 + (x - px0) * 100 / pw + n, 90 + (y - py0) * 120 / ph + n, 60 + n * 2);
    }
  }
  const int screen = DefaultScreen(dpy);
  XImage* img = XCreateImage(dpy, DefaultVisual(dpy, screen), DefaultDepth(dpy, screen), ZPixmap, 0,
                             reinterpret_cast<char*>(px), kW, kH, 32, 0);
  GC gc = XCreateGC(dpy, DefaultRootWindow(dpy), 0, nullptr);
  XPutImage(dpy, DefaultRootWindow(dpy), gc, img, 0, 0, 0, 0, kW, kH);
  XSync(dpy, False);
  XFreeGC(dpy, gc);
  XDestroyImage(img);  // frees px
  XCloseDisplay(dpy);
  return true;
}

void pinToOneCore() {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(0, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// Frames per second of the sender's own JPEG step (capture, scale, encode,
// packetise) run back to back for `seconds`.
double jpegCapacity(int maxWidth, double seconds) {
  std::size_t bytes = 0;
  auto sender = NewRTPVideoSender(discardLogger(), [&](const RTPPacket& p) {
    bytes += p.Payload.size();
    return okStatus();
  }, 0, 60, kQuality, maxWidth, "jpeg", "");
  (void)sender->captureAndSendFrameRTP();  // warm-up: connection, shared memory, scaler
  int frames = 0;
  const auto start = Clock::now();
  while (msSince(start) < seconds * 1000) {
    if (!sender->captureAndSendFrameRTP()) return 0;
    ++frames;
  }
  return frames / (msSince(start) / 1000);
}

// ffmpeg capturing the same screen with x11grab and encoding MJPEG as fast as
// it can: frames per second over `frames` frames.
double ffmpegMJPEGRate(const std::string& display, int width, int frames) {
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "x11grab",
                                   "-framerate", "1000", "-video_size", "1920x1080", "-i", display + "+0,0"};
  if (width != kW) {
    argv.insert(argv.end(), {"-vf", "scale=" + std::to_string(width) + ":-2:flags=bicubic"});
  }
  argv.insert(argv.end(), {"-c:v", "mjpeg", "-q:v", "5", "-frames:v", std::to_string(frames), "-f", "null", "-"});
  // Start-up (probing the grabber) is timed apart with a one-frame run.
  std::vector<std::string> one = argv;
  one[one.size() - 4] = "1";
  std::string out;
  auto t1 = Clock::now();
  if (!runCollect(one, std::chrono::seconds(60), {}, &out)) return 0;
  const double startup = msSince(t1);
  auto t = Clock::now();
  if (auto st = runCollect(argv, std::chrono::seconds(120), {}, &out); !st) {
    std::fprintf(stderr, "ffmpeg: %s %s\n", st.error().text().c_str(), out.c_str());
    return 0;
  }
  const double ms = msSince(t) - startup;
  return (frames - 1) / (ms / 1000);
}

// The VP8 mode's loop without pacing: capture, RGBA (scaled), one frame
// through ffmpeg, packetise.
double vp8Rate(int maxWidth, double seconds) {
  auto cap = ScreenCapturer::open();
  if (!cap) return 0;
  FrameEncoder fe;
  auto first = (*cap)->captureBGRX({0, 0, kW, kH});
  auto rgba = fe.toRGBA(*first, maxWidth);
  const int fps = 30;
  const int bitrate = estimateVP8BitrateKbps(rgba->width, rgba->height, fps, kQuality);
  auto enc = FFmpegVP8Encoder::start(discardLogger(), resolveFFmpegPath(nullptr), rgba->width, rgba->height, fps,
                                     bitrate, rgba->pixels);
  if (!enc) {
    std::fprintf(stderr, "vp8: %s\n", enc.error().text().c_str());
    return 0;
  }
  if (!(*enc)->readEncodedFrame()) return 0;
  int frames = 0;
  std::size_t packets = 0;
  const auto start = Clock::now();
  while (msSince(start) < seconds * 1000) {
    auto view = (*cap)->captureBGRX({0, 0, kW, kH});
    auto img = fe.toRGBA(*view, maxWidth);
    if (!(*enc)->writeRawRGBA(img->pixels)) return 0;
    auto frame = (*enc)->readEncodedFrame();
    if (!frame) return 0;
    packets += vp8Payloads(*frame, kRTPPayloadSize).size();
    ++frames;
  }
  return frames / (msSince(start) / 1000);
}

int run() {
  auto xvfb = testing::Xvfb::start(kW, kH);
  if (!xvfb) {
    std::fprintf(stderr, "Xvfb: %s\n", xvfb.error().text().c_str());
    return 1;
  }
  testing::ScopedEnv env("DISPLAY", (*xvfb)->display().c_str());
  if (!paintDesktop((*xvfb)->display())) return 1;
  pinToOneCore();

  auto cap = ScreenCapturer::open();
  if (!cap) return 1;
  const Rect full{0, 0, kW, kH};
  auto view = *(*cap)->captureBGRX(full);
  std::printf("xshm: %s\n", (*cap)->usesSharedMemory() ? "yes" : "no");

  const int n = 40;
  figure("capture_1080p_ms", medianMs(n, [&] { view = *(*cap)->captureBGRX(full); }), "ms");
  RGBAImage rgba;
  rgba.width = kW;
  rgba.height = kH;
  rgba.pixels.resize(static_cast<std::size_t>(kW) * kH * 4);
  figure("convert_bgrx_to_rgba_1080p_ms", medianMs(n, [&] { convertBGRXToRGBA(view, rgba.pixels.data()); }), "ms");

  // The plain route: RGBA image, swscale RGBA->RGBA, libjpeg-turbo from RGBA.
  RGBAImage scaled;
  figure("scale_rgba_1080p_to_720p_ms", medianMs(n, [&] { scaled = scaleIfNeeded(rgba, 1280); }), "ms");
  std::vector<std::uint8_t> jpeg1080, jpeg720;
  figure("encode_rgba_1080p_ms", medianMs(n, [&] { jpeg1080 = *encodeJPEG(rgba, kQuality); }), "ms");
  figure("encode_rgba_720p_ms", medianMs(n, [&] { jpeg720 = *encodeJPEG(scaled, kQuality); }), "ms");

  // The sender's route: libjpeg-turbo straight from B,G,R,X; scaling
  // straight into YUV 4:2:0 planes that the compressor takes as they are.
  FrameEncoder fe;
  figure("encode_bgrx_1080p_ms", medianMs(n, [&] { (void)fe.encodeJPEG(view, kW, kQuality); }), "ms");
  figure("scale_to_yuv_and_encode_720p_ms", medianMs(n, [&] { (void)fe.encodeJPEG(view, 1280, kQuality); }), "ms");
  figure("jpeg_bytes_1080p", static_cast<double>(fe.encodeJPEG(view, kW, kQuality)->jpeg.size()), "bytes");
  figure("jpeg_bytes_720p", static_cast<double>(fe.encodeJPEG(view, 1280, kQuality)->jpeg.size()), "bytes");

  auto sink = NewRTPVideoSender(discardLogger(), [](const RTPPacket&) { return okStatus(); }, 0, 30, kQuality, kW,
                                "jpeg", "");
  figure("packetise_1080p_ms", medianMs(n, [&] { (void)sink->sendFrameRTP(jpeg1080); }), "ms");
  figure("packetise_720p_ms", medianMs(n, [&] { (void)sink->sendFrameRTP(jpeg720); }), "ms");

  const double ours1080 = jpegCapacity(kW, 5);
  const double ours720 = jpegCapacity(1280, 5);
  figure("jpeg_sender_fps_1080p_one_core", ours1080, "fps");
  figure("jpeg_sender_fps_720p_one_core", ours720, "fps");
  const double ff1080 = ffmpegMJPEGRate((*xvfb)->display(), kW, 300);
  const double ff720 = ffmpegMJPEGRate((*xvfb)->display(), 1280, 300);
  figure("ffmpeg_x11grab_mjpeg_fps_1080p_one_core", ff1080, "fps");
  figure("ffmpeg_x11grab_mjpeg_fps_720p_one_core", ff720, "fps");
  if (ff1080 > 0) figure("jpeg_sender_vs_ffmpeg_ratio_1080p", ours1080 / ff1080, "x");
  if (ff720 > 0) figure("jpeg_sender_vs_ffmpeg_ratio_720p", ours720 / ff720, "x");

  // VP8 runs ffmpeg beside us: give it both cores as in real use.
  cpu_set_t all;
  CPU_ZERO(&all);
  for (int i = 0; i < CPU_SETSIZE; ++i) CPU_SET(i, &all);
  sched_setaffinity(0, sizeof all, &all);
  figure("vp8_fps_720p", vp8Rate(1280, 5), "fps");
  figure("vp8_fps_1080p", vp8Rate(kW, 5), "fps");
  return 0;
}

}  // namespace
}  // namespace korvel

int main() { return korvel::run(); }

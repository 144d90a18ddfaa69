// The real UI server for the page tests, driven over standard input:
//   "frame R G B"  stores a 64x64 JPEG of that colour, answers "stored V"
//   "mode ticker" / "mode prompt"  switches the MJPEG layout
// It prints "listening ADDR" once it serves, and "call NAME" for every
// action callback that runs, so a test can tell whether a request got through.
#include <turbojpeg.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ui/app_server.h"

using namespace korvel;

namespace {

std::mutex outMu;
void say(const std::string& line) {
  std::lock_guard lock(outMu);
  std::cout << line << std::endl;
}

std::vector<std::uint8_t> solidJpeg(int r, int g, int b) {
  constexpr int kSize = 64;
  std::vector<unsigned char> rgb(kSize * kSize * 3);
  for (int i = 0; i < kSize * kSize; ++i) {
    rgb[i * 3] = static_cast<unsigned char>(r);
    rgb[i * 3 + 1] = static_cast<unsigned char>(g);
    rgb[i * 3 + 2] = static_cast<unsigned char>(b);
  }
  tjhandle h = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(h, rgb.data(), kSize, 0, kSize, TJPF_RGB, &out, &size, TJSAMP_444, 95, 0);
  std::vector<std::uint8_t> jpeg(out, out + size);
  tjFree(out);
  tjDestroy(h);
  return jpeg;
}

AppServer::ActionHandler recorder(const std::string& name) {
  return [name] {
    say("call " + name);
    return okStatus();
  };
}

}  // namespace

int main(int argc, char** argv) {
  const std::string addr = argc > 1 ? argv[1] : "127.0.0.1:0";
  auto store = NewFrameStore();
  auto server = NewAppServer(discardLogger(), addr, store, AppState{});
  server->SetHostStartHandler(recorder("host_start"));
  server->SetHostAccessAllowHandler(recorder("access_allow"));
  server->SetViewerDisconnectHandler(recorder("viewer_disconnect"));
  server->SetStopHandler([] { say("call stop"); });
  server->SetViewerConnectHandler([](const std::string& code, const std::string&) {
    say("call viewer_connect " + code);
    return okStatus();
  });
  std::stop_source stop;
  std::thread serve([&] {
    if (auto st = server->Start(stop.get_token()); !st) {
      say("error " + st.error().text());
      std::_Exit(1);
    }
  });
  say("listening " + server->waitListening(std::chrono::seconds(10)));
  std::string line;
  while (std::getline(std::cin, line)) {
    int r, g, b;
    if (std::sscanf(line.c_str(), "frame %d %d %d", &r, &g, &b) == 3) {
      auto jpeg = solidJpeg(r, g, b);
      store->SetFrame(jpeg, 64, 64);
      say("stored " + std::to_string(store->Snapshot().version));
    } else if (line == "mode ticker") {
      server->setStreamMode(AppServer::StreamMode::Ticker);
    } else if (line == "mode prompt") {
      server->setStreamMode(AppServer::StreamMode::Prompt);
    }
  }
  stop.request_stop();
  serve.join();
  return 0;
}

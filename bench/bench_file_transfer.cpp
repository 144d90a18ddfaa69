// A 256 MB file between two peers on loopback, each peer in its own process
// so that each side's peak memory is its own: throughput, peak RSS of sender
// and receiver, and how many data-channel messages the receiver's queue
// dropped. The transfer runs three times: as it is; with the receiving
// process competing with two busy threads for the CPU; and with the
// receiver's message loop stalling once for one second (as a session's loop
// may while it does other work), which shows what the bounded receive queue
// does to file data when its reader falls behind.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/logger.h"
#include "core/subprocess.h"
#include "files/file_message.h"
#include "files/file_receiver.h"
#include "files/file_sender.h"
#include "files/sha256.h"
#include "rtc/peer.h"
#include "support.h"

using namespace korvel;
using nlohmann::json;

namespace {

// 256 MiB, that is 268435456 bytes.
constexpr std::int64_t kFileSize = 256ll << 20;

void makeFile(const std::string& path, std::int64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> block(1 << 14);
  // Xorshift from a fixed seed, so every run writes the same bytes without storing them.
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::int64_t left = size; left > 0;) {
    for (auto& w : block) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      w = x;
    }
    // Each pass writes at most one 128 KiB block. 256 MiB is exactly 2048 blocks, so no pass is
    // short here.
    const auto n = static_cast<std::streamsize>(std::min<std::int64_t>(left, block.size() * 8));
    out.write(reinterpret_cast<const char*>(block.data()), n);
    left -= n;
  }
}

long peakRSSKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // Six skips "VmHWM:". atol then skips the spaces and stops at " kB". The function gives -1
    // when the line is absent.
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// JSON lines between the two processes: signalling, then the verdict.
class Line {
 public:
  // The descriptors are only used, never closed here.
  Line(int in, int out) : in_(in), out_(out) {}
  void write(const json& j) {
    const std::string text = j.dump() + "\n";
    // write is called from several threads: the signalling callback and the benchmark's own code.
    // The lock keeps their lines from interleaving.
    std::lock_guard lock(mu_);
    for (std::size_t off = 0; off < text.size();) {
      const ssize_t n = ::write(out_, text.data() + off, text.size() - off);
      // On a write error the rest of the line is dropped without notice.
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }
  // Buffers partial input across calls and returns one object per newline. It returns false on EOF
  // or error, and a partial line is then lost. read is not locked, so each Line has a single
  // reading thread.
  bool read(json& j) {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        j = json::parse(buf_.substr(0, nl));
        buf_.erase(0, nl + 1);
        return true;
      }
      char chunk[4096];
      const ssize_t n = ::read(in_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int in_, out_;
  std::mutex mu_;
  std::string buf_;
};

// Counts the receive queue's drop warnings.
std::shared_ptr<Logger> countingLogger(std::atomic<std::uint64_t>& drops) {
  // The sink holds drops by reference, so the counter must outlive every user of the logger.
  return std::make_shared<Logger>(LogLevel::Warn, std::vector<Logger::Sink>{[&drops](std::string_view line) {
                                    if (line.find("dropping message from data channel") != std::string_view::npos) {
                                      drops.fetch_add(1);
                                    }
                                  }});
}

void applySignal(Peer& peer, const json& m) {
  // at throws if "type" or "payload" is missing. Unknown types are ignored.
  const std::string type = m.at("type");
  const json& p = m.at("payload");
  if (type == "offer") {
    (void)peer.HandleOffer(p.at("sdp"));
  } else if (type == "answer") {
    (void)peer.HandleAnswer(p.at("sdp"));
  } else if (type == "ice") {
    std::optional<std::string> mid;
    std::optional<std::uint16_t> index;
    // A missing sdpMid or sdpMLineIndex is passed on as nullopt.
    if (p.contains("sdpMid")) mid = p["sdpMid"].get<std::string>();
    if (p.contains("sdpMLineIndex")) index = p["sdpMLineIndex"].get<std::uint16_t>();
    (void)peer.AddICE(p.at("candidate"), mid, index);
  }
}

SignalSender signalOver(Line& line) {
  // Holds line by reference and reports success even if the write failed.
  return [&line](const std::string& type, const json& payload) {
    line.write({{"type", type}, {"payload", payload}});
    return okStatus();
  };
}

// The receiving process: accepts the first offer, reports when told to finish.
int runReceiver(Line& line, const std::string& dir, int loadThreads, int stallMs) {
  std::atomic<bool> stopLoad{false};
  std::vector<std::thread> load;
  for (int i = 0; i < loadThreads; ++i) {
    // Each load thread spins on a volatile counter until stopLoad is set, taking CPU from the
    // peer's threads.
    load.emplace_back([&] {
      volatile std::uint64_t x = 0;
      while (!stopLoad.load(std::memory_order_relaxed)) x = x + 1;
    });
  }
  std::atomic<std::uint64_t> drops{0}, chunks{0};
  auto logger = countingLogger(drops);
  auto peer = NewPeer("host", logger, signalOver(line), WebRTCConfig{});
  if (!peer) return 1;
  auto receiver = NewFileReceiver(logger, dir);
  std::thread pump([&] {
    while (auto msg = (*peer)->Messages().pop()) {
      if (msg->IsText) {
        auto m = decodeFileMessage(msg->text());
        // Among text messages only file offers are handled, and each is accepted at once.
        if (!m || m->Type != kFileOffer) continue;
        receiver->HandleControl(*peer, *m);
        (void)receiver->Accept(m->FileID);
      } else {
        // fetch_add returns the old count, so the stall happens once, on the 101st binary message,
        // when the transfer is well under way.
        if (chunks.fetch_add(1) == 100 && stallMs > 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(stallMs));
        }
        receiver->HandleBinary(*peer, msg->Data);
      }
    }
  });
  json m;
  // Applies signalling until "finish" arrives or the pipe closes.
  while (line.read(m)) {
    if (m.at("type") == "finish") break;
    applySignal(**peer, m);
  }
  // The spinners stop before the result is written.
  stopLoad = true;
  for (auto& t : load) t.join();
  // The chunk count covers binary messages the pump took off the queue, whether or not they
  // arrived before the report.
  line.write({{"type", "result"},
              {"peak_rss_kib", peakRSSKiB()},
              {"drops", drops.load()},
              {"chunks", chunks.load()}});
  (void)(*peer)->Close();
  // Joined only after Close.
  pump.join();
  return 0;
}

struct Outcome {
  double seconds = 0;
  long senderRSS = 0;
  json receiver;
  std::string error;
  bool identical = false;
};

bool sameContent(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  std::vector<char> ba(1 << 20), bb(1 << 20);
  for (;;) {
    fa.read(ba.data(), ba.size());
    fb.read(bb.data(), bb.size());
    // A length difference shows up as unequal gcount values. Equal lengths compare byte for byte.
    if (fa.gcount() != fb.gcount() || !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
    // Both streams ran out together with equal content, which also covers two empty files.
    if (fa.gcount() == 0) return true;
  }
}

// Runs one transfer with a fresh receiving process: this executable again,
// told its role through the environment, speaking JSON lines on its
// standard input and output.
Outcome transfer(const std::string& src, const std::string& sha, const std::string& dir, int loadThreads,
                 int stallMs) {
  // The child is this executable again; the receiver-dir variable makes main take the receiver
  // role.
  auto proc = Process::start({.argv = {"/proc/self/exe"},
                              .stdinMode = ProcessOptions::Stream::Pipe,
                              .stdoutMode = ProcessOptions::Stream::Pipe,
                              .stderrMode = ProcessOptions::Stream::Inherit,
                              .extraEnv = {"KORVEL_BENCH_FILES_RECEIVER_DIR=" + dir,
                                           "KORVEL_BENCH_FILES_LOAD=" + std::to_string(loadThreads),
                                           "KORVEL_BENCH_FILES_STALL_MS=" + std::to_string(stallMs)}});
  auto failed = [](std::string text) {
    Outcome o;
    o.error = std::move(text);
    return o;
  };
  if (!proc) return failed(proc.error().text());
  Outcome out;
  {
    // The child's stdout is this side's input, and its stdin is this side's output.
    Line line((*proc)->stdoutFd(), (*proc)->stdinFd());
    std::atomic<std::uint64_t> drops{0};
    auto logger = countingLogger(drops);
    auto peer = NewPeer("viewer", logger, signalOver(line), WebRTCConfig{});
    if (!peer) return failed(peer.error().text());
    auto sender = NewFileSender(logger);
    sender->SetPeer(*peer);
    // Fulfilled exactly once: with the result line, or with an empty object if the pipe closes
    // first, so the report then falls back to its defaults.
    std::promise<json> result;
    std::thread reader([&] {
      json m;
      while (line.read(m)) {
        if (m.at("type") == "result") {
          result.set_value(m);
          return;
        }
        applySignal(**peer, m);
      }
      result.set_value(json::object());
    });
    std::thread pump([&] {
      while (auto msg = (*peer)->Messages().pop()) {
        if (!msg->IsText) continue;
        // Control messages from the receiver go to the sender.
        if (auto m = decodeFileMessage(msg->text())) sender->HandleControl(*m);
      }
    });
    if (Status s = (*peer)->StartOffer(); !s) out.error = s.error().text();
    // The send is tried only if the offer started and the channel opened within 20 s.
    if (out.error.empty() && !(*peer)->Opened().waitFor(std::chrono::seconds(20))) out.error = "channel did not open";
    if (out.error.empty()) {
      const auto start = std::chrono::steady_clock::now();
      // Only the blocking send is timed, not the setup or the verification.
      Status s = sender->SendFileFromPath({}, src, "payload.bin", kFileSize, sha);
      out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (!s) out.error = s.error().text();
    }
    out.senderRSS = peakRSSKiB();
    // "finish" makes the child report. get blocks until that result or EOF.
    line.write({{"type", "finish"}});
    out.receiver = result.get_future().get();
    (void)(*peer)->Close();
    pump.join();
    reader.join();
  }
  (void)(*proc)->wait();
  (*proc)->close();
  // Checked only after an error-free run, against the copy the child wrote in this run's own
  // directory.
  out.identical = out.error.empty() && sameContent(src, dir + "/payload.bin");
  return out;
}

void report(const std::string& prefix, const Outcome& o) {
  const double mb = static_cast<double>(kFileSize) / 1e6;
  std::printf("%s_transfer_seconds: %.2f s\n", prefix.c_str(), o.seconds);
  // A zero time prints 0 instead of dividing by zero.
  std::printf("%s_throughput: %.1f MB/s\n", prefix.c_str(), o.seconds > 0 ? mb / o.seconds : 0.0);
  std::printf("%s_sender_peak_rss: %.1f MB\n", prefix.c_str(), o.senderRSS / 1024.0);
  std::printf("%s_receiver_peak_rss: %.1f MB\n", prefix.c_str(),
              o.receiver.value("peak_rss_kib", 0l) / 1024.0);
  std::printf("%s_chunks_received: %llu of %lld\n", prefix.c_str(),
              static_cast<unsigned long long>(o.receiver.value("chunks", 0ull)),
              static_cast<long long>(kFileSize / 16384));
  std::printf("%s_dropped_messages: %llu messages\n", prefix.c_str(),
              static_cast<unsigned long long>(o.receiver.value("drops", 0ull)));
  std::printf("%s_verified: %d bool\n", prefix.c_str(), o.identical ? 1 : 0);
  if (!o.error.empty()) std::printf("%s_error: %s\n", prefix.c_str(), o.error.c_str());
  std::fflush(stdout);
}

}  // namespace

int main() {
  // Set only in the child that transfer starts, and always with the other two variables.
  if (const char* dir = std::getenv("KORVEL_BENCH_FILES_RECEIVER_DIR")) {
    // File descriptors 0 and 1 are the pipes from the parent.
    Line line(0, 1);
    return runReceiver(line, dir, std::atoi(std::getenv("KORVEL_BENCH_FILES_LOAD")),
                       std::atoi(std::getenv("KORVEL_BENCH_FILES_STALL_MS")));
  }
  testing::TempDir tmp("korvel-bench-files");
  const std::string src = tmp.file("payload.bin");
  makeFile(src, kFileSize);
  const int fd = ::open(src.c_str(), O_RDONLY);
  // Hashed once for all three runs; an empty string is passed if hashing fails.
  const std::string sha = sha256File(fd).value_or("");
  ::close(fd);

  std::printf("file_transfer_size: %lld bytes\n", static_cast<long long>(kFileSize));
  struct Run {
    const char* prefix;
    int load;
    int stallMs;
  };
  for (const Run& run : {Run{"plain", 0, 0}, Run{"cpu_loaded", 2, 0}, Run{"stalled_reader", 0, 1000}}) {
    // A fresh receive directory per run keeps one run's output from verifying another's.
    const std::string dir = tmp.file(std::string("in-") + run.prefix);
    report(run.prefix, transfer(src, sha, dir, run.load, run.stallMs));
  }
  return 0;
}

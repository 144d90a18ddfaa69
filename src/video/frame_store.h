// The newest JPEG image of the remote screen, with its size and a version that
// every SetFrame increments. The viewer's receiver writes it; the UI's MJPEG
// stream reads it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <vector>

namespace korvel {

struct FrameSnapshot {
  // Immutable once stored, so sharing it is as safe as a private copy and
  // lets many streams read one frame without copying it.
  std::shared_ptr<const std::vector<std::uint8_t>> jpeg;
  int width = 0;
  int height = 0;
  std::uint64_t version = 0;

  std::span<const std::uint8_t> bytes() const {
    return jpeg ? std::span<const std::uint8_t>(*jpeg) : std::span<const std::uint8_t>();
  }
};

class FrameStore {
 public:
  void SetFrame(std::span<const std::uint8_t> jpeg, int width, int height);
  FrameSnapshot Snapshot() const;

  // Blocks until the version differs from `seen`, `stop` fires or `timeout`
  // passes; returns the current version.
  std::uint64_t waitForVersionAfter(std::uint64_t seen, std::stop_token stop,
                                    std::chrono::steady_clock::duration timeout) const;

 private:
  mutable std::shared_mutex mu_;
  FrameSnapshot current_;
  // Wake-ups for waiters; kept apart from mu_ so readers never wait on writers' waiters.
  mutable std::mutex waitMu_;
  mutable std::condition_variable_any changed_;
  std::uint64_t published_ = 0;  // guarded by waitMu_
};

std::shared_ptr<FrameStore> NewFrameStore();

}  // namespace korvel

/*
 * Holds the newest JPEG frame under a shared mutex and announces each new version through a
 * separate mutex and condition variable. SetFrame copies the bytes, stores them and then publishes
 * the version; readers call Snapshot, and waiters block in waitForVersionAfter.
 */
#include "video/frame_store.h"

namespace korvel {

void FrameStore::SetFrame(std::span<const std::uint8_t> jpeg, int width, int height) {
  // The copy is made before taking the lock, so the exclusive lock is held only briefly.
  auto copy = std::make_shared<const std::vector<std::uint8_t>>(jpeg.begin(), jpeg.end());
  std::uint64_t version;
  {
    std::unique_lock lock(mu_);
    current_.jpeg = std::move(copy);
    current_.width = width;
    current_.height = height;
    version = ++current_.version;
  }
  {
    std::lock_guard lock(waitMu_);
    // The version is published only after the frame is stored, so a woken waiter's Snapshot shows
    // that version or a newer one.
    published_ = version;
  }
  changed_.notify_all();
}

FrameSnapshot FrameStore::Snapshot() const {
  std::shared_lock lock(mu_);
  return current_;
}

std::uint64_t FrameStore::waitForVersionAfter(std::uint64_t seen, std::stop_token stop,
                                              std::chrono::steady_clock::duration timeout) const {
  std::unique_lock lock(waitMu_);
  changed_.wait_for(lock, stop, timeout, [&] { return published_ != seen; });
  // If the returned value equals `seen`, the wait ended through stop or timeout, not because of a
  // new frame.
  return published_;
}

std::shared_ptr<FrameStore> NewFrameStore() { return std::make_shared<FrameStore>(); }

}  // namespace korvel

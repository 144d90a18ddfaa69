#include "rtc/once_signal.h"

namespace korvel {

bool OnceSignal::raise() {
  std::vector<std::function<void()>> subscribers;
  {
    std::lock_guard lock(mu_);
    if (raised_) return false;
    raised_ = true;
    subscribers.swap(subscribers_);
  }
  cv_.notify_all();
  for (auto& fn : subscribers) fn();
  return true;
}

bool OnceSignal::raised() const {
  std::lock_guard lock(mu_);
  return raised_;
}

bool OnceSignal::wait(std::stop_token stop) const {
  std::unique_lock lock(mu_);
  return cv_.wait(lock, stop, [&] { return raised_; });
}

bool OnceSignal::waitFor(std::chrono::steady_clock::duration timeout, std::stop_token stop) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, stop, timeout, [&] { return raised_; });
}

void OnceSignal::subscribe(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!raised_) {
      subscribers_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

}  // namespace korvel

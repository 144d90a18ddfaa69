// Cancellation: std::stop_token everywhere, with scopes that derive from a
// parent token and may carry a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

#include "core/error.h"

namespace korvel {

using Clock = std::chrono::steady_clock;

// A child cancellation context: stopped by cancel(), by its parent token, or
// when its deadline passes. Copies share the same context.
class CancelScope {
 public:
  CancelScope() : CancelScope(std::stop_token{}) {}
  explicit CancelScope(std::stop_token parent);
  CancelScope(std::stop_token parent, Clock::duration timeout);

  std::stop_token token() const;
  void cancel() const;
  bool stopped() const;
  // Why the scope stopped: DeadlineExceeded when its own deadline passed,
  // otherwise Cancelled.
  Error reason() const;
  bool deadlinePassed() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Sleeps for `d` unless `stop` fires first; returns false when stopped.
bool sleepFor(std::stop_token stop, Clock::duration d);

// Waits on `cv` until `pred` holds, `stop` fires or `deadline` passes.
// Returns pred() at the end. The lock must hold `cv`'s mutex.
template <typename Pred>
bool waitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
               std::stop_token stop, Clock::time_point deadline, Pred pred) {
  return cv.wait_until(lock, stop, deadline, pred);
}

// Runs `fn` on the process-wide timer thread at `when`; returns a handle whose
// destruction (or cancel) withdraws the call if it has not run yet.
class TimerHandle {
 public:
  TimerHandle() = default;
  explicit TimerHandle(std::uint64_t id) : id_(id) {}
  TimerHandle(TimerHandle&& o) noexcept : id_(std::exchange(o.id_, 0)) {}
  TimerHandle& operator=(TimerHandle&& o) noexcept;
  TimerHandle(const TimerHandle&) = delete;
  TimerHandle& operator=(const TimerHandle&) = delete;
  ~TimerHandle() { cancel(); }
  void cancel();

 private:
  std::uint64_t id_ = 0;
};

TimerHandle runAt(Clock::time_point when, std::function<void()> fn);

}  // namespace korvel

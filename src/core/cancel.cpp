/*
 * Provides one-shot timers and cancellation scopes. One detached thread keeps deadlines in a map
 * ordered by time and then id, sleeps until the earliest is due, and runs each callback with the
 * mutex released. A TimerHandle owns an id, and cancel either removes the pending entry or waits
 * for a callback that is running. A CancelScope shares a State holding its own stop_source, a link
 * that forwards the parent's stop, and an optional timer that stops the scope and marks the
 * deadline.
 */
#include "core/cancel.h"

#include <atomic>
#include <map>
#include <optional>
#include <thread>

namespace korvel {

namespace {

// One thread serves every deadline of the process; callbacks must be short.
class TimerThread {
 public:
  static TimerThread& instance() {
    static auto* t = new TimerThread();  // never destroyed: timers may fire during exit
    return *t;
  }

  std::uint64_t add(Clock::time_point when, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    // Ids start at 1, so 0 can mean no timer both in TimerHandle and in running_. The id in the
    // key keeps equal times distinct and fires them in the order they were added.
    const std::uint64_t id = ++nextId_;
    byTime_.emplace(std::make_pair(when, id), std::move(fn));
    // Wakes the loop so that a deadline earlier than the one it is sleeping on gets noticed.
    cv_.notify_one();
    return id;
  }

  void remove(std::uint64_t id) {
    std::unique_lock lock(mu_);
    for (auto it = byTime_.begin(); it != byTime_.end(); ++it) {
      if (it->first.second == id) {
        byTime_.erase(it);
        return;
      }
    }
    // If it is running right now, wait so that the caller may free what it uses.
    if (running_ == id && std::this_thread::get_id() != thread_.get_id()) {
      cv_.wait(lock, [&] { return running_ != id; });
    }
  }

 private:
  TimerThread() : thread_([this] { loop(); }) { thread_.detach(); }

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (byTime_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = byTime_.begin();
      if (Clock::now() < it->first.first) {
        // This also returns on notify or spuriously, so the loop checks the earliest entry again.
        cv_.wait_until(lock, it->first.first);
        continue;
      }
      auto fn = std::move(it->second);
      running_ = it->first.second;
      byTime_.erase(it);
      // The mutex is released during the call so that callbacks may add or remove timers.
      lock.unlock();
      fn();
      lock.lock();
      running_ = 0;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<Clock::time_point, std::uint64_t>, std::function<void()>> byTime_;
  std::uint64_t nextId_ = 0;
  std::uint64_t running_ = 0;
  std::thread thread_;
};

}  // namespace

TimerHandle& TimerHandle::operator=(TimerHandle&& o) noexcept {
  if (this != &o) {
    cancel();
    // Any timer this handle still owns is withdrawn before it takes over the other id.
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void TimerHandle::cancel() {
  if (id_ != 0) TimerThread::instance().remove(std::exchange(id_, 0));
}

TimerHandle runAt(Clock::time_point when, std::function<void()> fn) {
  return TimerHandle(TimerThread::instance().add(when, std::move(fn)));
}

struct CancelScope::State {
  struct Forward {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };
  std::stop_source source;
  std::atomic<bool> deadline{false};
  std::optional<std::stop_callback<Forward>> parentLink;
  TimerHandle timer;

  // The timer goes first, and the parent link is dropped while source still exists, because
  // Forward points into it.
  ~State() {
    timer.cancel();
    parentLink.reset();
  }
};

CancelScope::CancelScope(std::stop_token parent) : state_(std::make_shared<State>()) {
  if (parent.stop_possible()) {
    state_->parentLink.emplace(parent, State::Forward{&state_->source});
  }
}

CancelScope::CancelScope(std::stop_token parent, Clock::duration timeout) : CancelScope(parent) {
  std::weak_ptr<State> weak = state_;
  // The weak pointer keeps a pending timer from keeping the scope alive.
  state_->timer = runAt(Clock::now() + timeout, [weak] {
    if (auto s = weak.lock()) {
      // The deadline is marked only if nothing stopped the scope first, so reason reports a
      // cancellation from the parent or from cancel as cancelled.
      if (!s->source.stop_requested()) s->deadline = true;
      s->source.request_stop();
    }
  });
}

std::stop_token CancelScope::token() const { return state_->source.get_token(); }
void CancelScope::cancel() const { state_->source.request_stop(); }
bool CancelScope::stopped() const { return state_->source.stop_requested(); }
bool CancelScope::deadlinePassed() const { return state_->deadline.load(); }
Error CancelScope::reason() const {
  return deadlinePassed() ? Error::deadlineExceeded() : Error::cancelled();
}

bool sleepFor(std::stop_token stop, Clock::duration d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The always-false predicate makes wait_for return false on both timeout and stop. The result is
  // true only when the full duration passed without a stop; a stop after 1 s of 5 s gives false.
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

}  // namespace korvel

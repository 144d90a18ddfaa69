// A signal raised at most once, which any number of waiters can wait for: once
// raised, every wait returns at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <vector>

namespace korvel {

class OnceSignal {
 public:
  // Raises the signal; true only for the call that raised it.
  bool raise();
  bool raised() const;

  // Blocks until raised (true) or `stop` fires (false).
  bool wait(std::stop_token stop = {}) const;
  // As wait, giving up after `timeout`.
  bool waitFor(std::chrono::steady_clock::duration timeout, std::stop_token stop = {}) const;

  // Calls `fn` once when the signal is raised (at once, on this thread, when
  // it already is; otherwise on the raising thread). Lets a session forward
  // the signal into its own event queue without a waiting thread. `fn` must
  // not block.
  void subscribe(std::function<void()> fn);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool raised_ = false;
  std::vector<std::function<void()>> subscribers_;
};

}  // namespace korvel

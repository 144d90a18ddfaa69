// Cost of injecting input through xdotool on this machine: one pointer move
// (a move to a new position, which waits for the pointer to arrive), one key
// tap, and one click at the position the pointer already has.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "input/handler.h"
#include "support.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename F>
double medianMs(int runs, F&& once) {
  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(runs));
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    if (!once(i)) return -1;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main() {
  using korvel::input::InputEvent;
  auto x = korvel::testing::Xvfb::start(1920, 1080);
  if (!x) {
    std::fprintf(stderr, "Xvfb: %s\n", x.error().text().c_str());
    return 1;
  }
  korvel::testing::ScopedEnv display("DISPLAY", (*x)->display().c_str());
  auto handler = korvel::input::New(korvel::discardLogger(), 0);

  auto handle = [&](const InputEvent& e) {
    auto st = handler->Handle(e);
    if (!st) std::fprintf(stderr, "%s\n", st.error().text().c_str());
    return st.ok();
  };
  constexpr int kRuns = 60;

  const double move = medianMs(kRuns, [&](int i) {
    InputEvent e;
    e.Type = "input_mouse";
    e.MouseAction = "move";
    e.XNorm = (i % 2 == 0) ? 0.25 : 0.75;
    e.YNorm = 0.5;
    return handle(e);
  });
  const double key = medianMs(kRuns, [&](int) {
    InputEvent e;
    e.Type = "input_key";
    e.Key = "KeyA";
    return handle(e);
  });
  const double click = medianMs(kRuns, [&](int) {
    InputEvent e;
    e.Type = "input_mouse";
    e.MouseAction = "click";
    e.XNorm = 0.75;
    e.YNorm = 0.5;
    return handle(e);
  });
  if (move < 0 || key < 0 || click < 0) return 1;
  std::printf("input_move_median: %.2f ms\n", move);
  std::printf("input_key_tap_median: %.2f ms\n", key);
  std::printf("input_click_in_place_median: %.2f ms\n", click);
  return 0;
}

// A tiny X client for input tests: one window over the whole screen that has
// the keyboard focus and records every button and key event it receives.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "input/geometry.h"

struct _XDisplay;

namespace korvel::input::testing {

struct XEventRecord {
  enum Kind { ButtonDown, ButtonUp, KeyDown, KeyUp } kind;
  unsigned detail = 0;  // button number or keycode
  int x = 0;            // pointer in root coordinates at the event
  int y = 0;
  std::vector<std::string> keysyms;  // names of the keycode's keysyms, levels 0 to 3 (keys only)
};

class XRecorder {
 public:
  // Connects to `display`, maps the window and gives it the focus.
  static std::unique_ptr<XRecorder> open(const std::string& display);
  ~XRecorder();
  XRecorder(const XRecorder&) = delete;
  XRecorder& operator=(const XRecorder&) = delete;

  // Everything received so far. A round trip first, so that events caused by
  // clients that have already finished are included.
  std::vector<XEventRecord> events();
  void clear();
  Point pointer();

 private:
  XRecorder() = default;
  void drain();

  _XDisplay* dpy_ = nullptr;
  unsigned long window_ = 0;
  std::vector<XEventRecord> events_;
};

// Buttons of the recorded presses, in order.
std::vector<unsigned> pressedButtons(const std::vector<XEventRecord>& events);

}  // namespace korvel::input::testing

// Remote input on the host: the viewer's mouse and keyboard messages become
// runs of xdotool against the local X display.
//
// This module sits below the session layer, so it does not see the session's
// ControlMessage. `InputEvent` holds exactly the fields of an "input_mouse" or
// "input_key" control message that input reads, with the same names and
// types, so the host session fills it field by field before calling Handle.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/logger.h"

namespace korvel::input {

struct InputEvent {
  std::string Type;             // "input_mouse" or "input_key"
  std::string MouseAction;      // move, down, up, click, wheel
  std::string Button;           // left (or empty), middle, right
  double XNorm = 0;             // 0.0 left edge .. 1.0 right edge of the streamed display
  double YNorm = 0;             // 0.0 top edge .. 1.0 bottom edge
  std::int64_t WheelDelta = 0;  // browser wheel units, 120 a notch, negative is up
  std::string KeyAction;        // tap (or empty), down, up
  std::string Key;              // browser key code (KeyA, ShiftLeft...) or key value
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Injects one event; blocks while xdotool runs (at most a few seconds).
  // Called one message at a time by the host session.
  virtual Status Handle(const InputEvent& message) = 0;
};

// The handler for the streamed display `displayID` (index among the active
// displays). Without xdotool on PATH it logs one warning (when a logger is
// given) and then accepts and ignores every message.
std::unique_ptr<Handler> New(std::shared_ptr<Logger> logger, int displayID);

}  // namespace korvel::input

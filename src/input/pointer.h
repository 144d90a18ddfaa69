// Reads where the X pointer is, over a connection of its own to the display
// named by DISPLAY. xcb rather than Xlib: a lost server shows up as an error
// value here instead of Xlib's process-wide exit handler.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "input/geometry.h"

struct xcb_connection_t;

namespace korvel::input {

class PointerProbe {
 public:
  PointerProbe() = default;
  ~PointerProbe();
  PointerProbe(const PointerProbe&) = delete;
  PointerProbe& operator=(const PointerProbe&) = delete;

  // The pointer in root-window coordinates; empty when the display cannot be
  // reached. Reconnects after a lost connection or a change of DISPLAY.
  std::optional<Point> position();

 private:
  bool connect();
  void disconnect();

  xcb_connection_t* conn_ = nullptr;
  std::uint32_t root_ = 0;
  std::string displayName_;
};

}  // namespace korvel::input

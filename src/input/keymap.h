// Names the remote page sends for keys and buttons, translated to what
// xdotool understands.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace korvel::input {

// X11 key name for a browser key code (KeyA, Digit1, ShiftRight, F5...) or,
// when the page had no code, a key value ("a", "Enter"). Empty when unknown.
std::optional<std::string> toXdotoolKey(std::string_view key);

// xdotool button number: "" and "left" 1, "middle" 2, "right" 3 (any case).
Result<int> xdotoolButton(std::string_view name);

}  // namespace korvel::input

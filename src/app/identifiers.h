// The local identifiers: random numeric codes (device code, temporary
// password) and the device's UUID.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/uuid.h"  // the device identifier

namespace korvel {

// `length` random decimal digits from the operating system's random source,
// each digit equally likely. A length below 1 is the error "invalid code length".
Result<std::string> GenerateNumericCode(int length);


}  // namespace korvel

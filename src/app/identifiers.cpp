#include "app/identifiers.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>


namespace korvel {

namespace {

// The random source never fails in practice; when it does, nothing that
// depends on these values can be trusted, so the process ends.
[[noreturn]] void randomSourceFailed(const char* what) {
  std::fprintf(stderr, "fatal: %s: random source unavailable\n", what);
  std::abort();
}

void osRandom(std::uint8_t* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t got = ::getrandom(buf + done, n - done, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) randomSourceFailed("getrandom");
    done += static_cast<size_t>(got);
  }
}

}  // namespace

Result<std::string> GenerateNumericCode(int length) {
  if (length < 1) return Error("invalid code length");
  static constexpr char kDigits[] = "0123456789";
  std::string code;
  code.reserve(static_cast<size_t>(length));
  std::uint8_t buf[64];
  while (code.size() < static_cast<size_t>(length)) {
    const size_t want = std::min(sizeof buf, static_cast<size_t>(length) - code.size() + 4);
    osRandom(buf, want);
    for (size_t i = 0; i < want && code.size() < static_cast<size_t>(length); ++i) {
      // 250 is the largest multiple of 10 below 256: bytes from 250 up would
      // favour the digits 0 to 5, so they are drawn again.
      if (buf[i] < 250) code += kDigits[buf[i] % 10];
    }
  }
  return code;
}

}  // namespace korvel

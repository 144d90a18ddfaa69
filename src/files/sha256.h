// SHA-256 through OpenSSL, as 64 lower-case hexadecimal digits.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/error.h"

namespace korvel {

// A running digest fed piece by piece.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::span<const std::uint8_t> data);
  // Ends the digest; the object must not be fed afterwards.
  std::string finishHex();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// The digest of the open file's whole content: seeks to the start and reads
// to the end, leaving the position at the end.
Result<std::string> sha256File(int fd);

}  // namespace korvel

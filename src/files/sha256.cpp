/*
 * Wraps an OpenSSL EVP digest context for SHA-256 behind a movable class whose context lives in a
 * heap-held Ctx. update feeds bytes, finishHex ends the digest and returns lower-case hex, and
 * sha256File hashes a whole descriptor.
 */
#include "files/sha256.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/format.h"

namespace korvel {

struct Sha256::Ctx {
  EVP_MD_CTX* md = nullptr;
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  ctx_->md = EVP_MD_CTX_new();
  // A context that cannot be made or initialised aborts the process instead of producing a digest.
  if (ctx_->md == nullptr || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> data) {
  // Empty spans are skipped, so a zero-length chunk never reaches EVP_DigestUpdate.
  if (!data.empty()) EVP_DigestUpdate(ctx_->md, data.data(), data.size());
}

std::string Sha256::finishHex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Finalises the digest. For SHA-256, len is 32, which gives 64 hex characters.
  EVP_DigestFinal_ex(ctx_->md, digest, &len);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0x0F];
  }
  return hex;
}

Result<std::string> sha256File(int fd) {
  // Hashes from the start whatever the current offset, and leaves the offset at the end of the
  // file.
  if (::lseek(fd, 0, SEEK_SET) < 0) return errorf("seek: %s", std::strerror(errno));
  Sha256 hash;
  std::vector<std::uint8_t> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errorf("read: %s", std::strerror(errno));
    }
    if (n == 0) break;
    hash.update(std::span(buf.data(), static_cast<std::size_t>(n)));
  }
  return hash.finishHex();
}

}  // namespace korvel

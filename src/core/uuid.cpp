/*
 * Produces random version 4 UUIDs from OpenSSL's random source and converts them to and from text.
 * NewRandomUUID aborts the process when RAND_bytes fails, and FormatUUID writes the lower-case
 * hyphenated form. ParseUUID strips an optional urn:uuid: prefix or braces, then reads 32 hex
 * digits.
 */
#include "core/uuid.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "core/strings.h"

namespace korvel {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

UUID NewRandomUUID() {
  UUID id{};
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) {
    std::fputs("fatal: RAND_bytes: random source unavailable\n", stderr);
    std::abort();
  }
  // Byte 6's high nibble becomes 4 and byte 8's top two bits become 10, leaving 122 random bits.
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | 0x40);  // version 4
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return id;
}

std::string FormatUUID(const UUID& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < id.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[id[i] >> 4];
    out += kHex[id[i] & 0x0F];
  }
  return out;
}

std::optional<UUID> ParseUUID(std::string_view s) {
  // Length picks the form: 45 needs the prefix and 38 the braces, and both leave 36 characters for
  // the next step.
  if (s.size() == 45) {
    if (!equalFold(s.substr(0, 9), "urn:uuid:")) return std::nullopt;
    s.remove_prefix(9);
  } else if (s.size() == 38) {
    if (s.front() != '{' || s.back() != '}') return std::nullopt;
    s = s.substr(1, 36);
  }
  std::string hex;
  if (s.size() == 36) {
    for (size_t i = 0; i < s.size(); ++i) {
      const bool dashPlace = i == 8 || i == 13 || i == 18 || i == 23;
      // Rejects a missing hyphen at 8, 13, 18 or 23 and any hyphen elsewhere.
      if (dashPlace != (s[i] == '-')) return std::nullopt;
      if (!dashPlace) hex += s[i];
    }
  } else if (s.size() == 32) {
    hex = s;
  } else {
    return std::nullopt;
  }
  UUID id{};
  for (size_t i = 0; i < id.size(); ++i) {
    const int hi = hexValue(hex[2 * i]), lo = hexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return id;
}

}  // namespace korvel

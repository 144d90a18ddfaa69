/*
 * Generates random version 4 file identifiers and converts them to and from text. parseFileID
 * picks a form by length and strips braces or a urn:uuid: prefix. parseCanonical checks the hyphen
 * positions and collects the 32 digits, and parseHexDigits turns them into 16 bytes.
 */
#include "files/file_id.h"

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

// Byte i comes from digits 2i and 2i+1; any character that is not a hex digit, in either case,
// rejects the whole text.
std::optional<FileID> parseHexDigits(std::string_view hex) {
  if (hex.size() != 32) return std::nullopt;
  FileID id{};
  for (std::size_t i = 0; i < id.size(); ++i) {
    const int hi = hexValue(hex[2 * i]);
    const int lo = hexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return id;
}

std::optional<FileID> parseCanonical(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string hex;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A hyphen at any other position is copied as a digit and then fails in parseHexDigits.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
    } else {
      hex += text[i];
    }
  }
  return parseHexDigits(hex);
}

}  // namespace

FileID NewFileID() {
  FileID id{};
  // Aborts rather than returns, so every returned id is random apart from its version and variant
  // bits.
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) {
    std::fputs("fatal: the system random source failed\n", stderr);
    std::abort();
  }
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | 0x40);  // version 4
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return id;
}

std::string formatFileID(const FileID& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kDigits[id[i] >> 4];
    out += kDigits[id[i] & 0x0F];
  }
  return out;
}

// A 38- or 45-character text must reduce to the 36-character form, while 32 bare digits skip the
// hyphen check.
std::optional<FileID> parseFileID(std::string_view text) {
  switch (text.size()) {
    case 32:
      return parseHexDigits(text);
    case 36:
      return parseCanonical(text);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return parseCanonical(text.substr(1, 36));
    case 45:
      if (!equalFold(text.substr(0, 9), "urn:uuid:")) return std::nullopt;
      return parseCanonical(text.substr(9));
    default:
      return std::nullopt;
  }
}

}  // namespace korvel

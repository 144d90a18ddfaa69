/*
 * Byte-level helpers for UTF-8 text. spaceAt and spaceBefore recognise one white-space character
 * by its encoded bytes at the front or back of a view, which lets trimView and fields work without
 * decoding. decodeUTF8 decodes and validates a single sequence, and isUnicodeSpace and
 * isPrintableRune classify the result; quote and logValue rely on these two to choose escaping.
 */
#include "core/strings.h"

#include <cctype>
#include <charconv>

namespace korvel {

namespace {

// Length of a white-space character at the start of s (0 if none): ASCII
// spaces and the multi-byte Unicode spaces.
size_t spaceAt(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // These byte patterns are the UTF-8 forms of the non-ASCII spaces that isUnicodeSpace lists: two
  // bytes for U+0085 and U+00A0, three bytes for the rest.
  if (c == 0xC2 && s.size() >= 2 && (static_cast<unsigned char>(s[1]) == 0x85 || static_cast<unsigned char>(s[1]) == 0xA0))
    return 2;
  if (s.size() >= 3) {
    const auto b1 = static_cast<unsigned char>(s[1]), b2 = static_cast<unsigned char>(s[2]);
    if (c == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;
    // A third byte up to 0x8A covers U+2000 through U+200A; 0xA8, 0xA9 and 0xAF are U+2028, U+2029
    // and U+202F.
    if (c == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return 3;
    if (c == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;
    if (c == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;
  }
  return 0;
}

size_t spaceBefore(std::string_view s) {
  // Tries suffixes of one to three bytes. For "x\xC2\xA0" the one-byte suffix fails and the
  // two-byte suffix matches, so 2 is returned.
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (spaceAt(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view trimView(std::string_view s) {
  while (size_t n = spaceAt(s)) s.remove_prefix(n);
  while (size_t n = spaceBefore(s)) s.remove_suffix(n);
  return s;
}

std::string trim(std::string_view s) { return std::string(trimView(s)); }

std::string toLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool endsWith(std::string_view s, std::string_view suffix) {
  // The size test comes first because the subtraction would otherwise wrap around.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  while (!s.empty()) {
    if (size_t n = spaceAt(s)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
      s.remove_prefix(n);
    } else {
      cur += s[0];
      s.remove_prefix(1);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t pos = s.find(sep, start);
    // For the last field pos is npos and substr takes the rest. An empty s yields one empty field,
    // and "a,,b" yields "a", "" and "b".
    out.emplace_back(s.substr(start, pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

size_t decodeUTF8(std::string_view s, size_t i, char32_t& cp) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t n = 0;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  // For "é" (C3 A9), n is 2 and cp starts at 0x03, then becomes (0x03<<6)|0x29 = 0xE9. A
  // continuation byte or 0xF8..0xFF in the lead position returns 0.
  if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Rejects overlong forms such as C0 80, which would otherwise decode to 0 in two bytes.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000)) return 0;
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
  return n;
}

bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Printable: not a control, format, private-use or non-character code point,
// and not white space other than the ASCII space.
bool isPrintableRune(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
  if (r != ' ' && isUnicodeSpace(r)) return false;
  if (r == 0xAD || (r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x180E) return false;
  if ((r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) || (r >= 0x2060 && r <= 0x206F)) return false;
  // (r & 0xFFFE) == 0xFFFE catches the last two code points of every plane, from U+FFFE and U+FFFF
  // up to U+10FFFE and U+10FFFF.
  if (r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) || (r >= 0xFDD0 && r <= 0xFDEF) || (r & 0xFFFE) == 0xFFFE) return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000 || (r >= 0xE0000 && r <= 0xE007F)) return false;
  return true;
}

std::optional<std::int64_t> parseInt(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // s.empty() is tested after the '+' is stripped, so "" and "+" both fail; trailing text such as
  // "12x" fails the end-pointer check.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace korvel

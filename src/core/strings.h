// Small text helpers used across modules. Texts are UTF-8 byte strings;
// "white space" is ASCII white space plus the Unicode spaces trimming removes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

std::string_view trimView(std::string_view s);
std::string trim(std::string_view s);
std::string toLower(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);  // ASCII case-insensitive
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
// Splits at runs of white space, dropping empty fields.
std::vector<std::string> fields(std::string_view s);
std::vector<std::string> split(std::string_view s, char sep);
// Decodes the UTF-8 sequence starting at s[i] into cp; returns its length, or
// 0 when it is invalid (truncated, overlong, a surrogate or past U+10FFFF).
size_t decodeUTF8(std::string_view s, size_t i, char32_t& cp);
// White space as Unicode defines it (ASCII spaces, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool isUnicodeSpace(char32_t r);
// Printable: not a control, format, private-use or non-character code point,
// and not white space other than the ASCII space.
bool isPrintableRune(char32_t r);
// Decimal integer of the whole text (optional sign); empty on any other text or overflow.
std::optional<std::int64_t> parseInt(std::string_view s);

}  // namespace korvel

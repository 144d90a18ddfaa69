/*
 * Tests for the identifier helpers: numeric codes of a requested length made only of digits and
 * evenly spread across them, random UUIDs that format as lowercase version 4 text, and UUID
 * parsing that accepts several textual forms and returns one canonical form.
 */
#include "app/identifiers.h"

#include <gtest/gtest.h>

#include <array>
#include <set>

namespace korvel {
namespace {

TEST(NumericCode, LengthsAndDigits) {
  for (int length : {1, 6, 9, 64, 200}) {
    auto code = GenerateNumericCode(length);
    ASSERT_TRUE(code);
    EXPECT_EQ(code->size(), static_cast<size_t>(length));
    EXPECT_EQ(code->find_first_not_of("0123456789"), std::string::npos) << *code;
  }
  // Zero and negative lengths are rejected with a fixed message instead of producing an empty
  // code.
  for (int length : {0, -1}) {
    auto code = GenerateNumericCode(length);
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().text(), "invalid code length");
  }
}

// With one byte modulo 10 per digit, 0 to 5 would come up 26 times in 256
// and 6 to 9 only 25: over a million digits that is about 101560 against
// 97660, far outside the ±1500 (five standard deviations) allowed here.
TEST(NumericCode, DigitsAreUniform) {
  auto code = GenerateNumericCode(1000000);
  ASSERT_TRUE(code);
  std::array<int, 10> counts{};
  for (char c : *code) ++counts[c - '0'];
  for (int d = 0; d < 10; ++d) EXPECT_NEAR(counts[d], 100000, 1500) << "digit " << d;
}

// Index 14 holds the version digit and index 19 the variant digit, which must be 8, 9, a or b.
// Parsing and reformatting must reproduce the string, and all 100 draws must differ.
TEST(UUIDs, RandomAreVersion4Lowercase) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string s = FormatUUID(NewRandomUUID());
    ASSERT_EQ(s.size(), 36u);
    EXPECT_EQ(s[14], '4') << s;
    EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef-"), std::string::npos) << s;
    auto back = ParseUUID(s);
    ASSERT_TRUE(back);
    EXPECT_EQ(FormatUUID(*back), s);
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 100u);
}

// Accepted forms are canonical, upper case, braced, urn:uuid: with either case of prefix, and 32
// bare hex digits, each formatting to the lowercase canonical text. Wrong lengths, misplaced
// hyphens, non-hex characters, parentheses and a misspelled prefix are rejected.
TEST(UUIDs, ParseForms) {
  const std::string canonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {canonical, true},
      {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8", true},
      {"{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", true},
      {"urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8", true},
      {"URN:UUID:6ba7b810-9dad-11d1-80b4-00c04fd430c8", true},
      {"6ba7b8109dad11d180b400c04fd430c8", true},
      {"", false},
      {"not-a-uuid", false},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c", false},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8a", false},
      {"6ba7b8109-dad-11d1-80b4-00c04fd430c8", false},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430cg", false},
      {"(6ba7b810-9dad-11d1-80b4-00c04fd430c8)", false},
      {"urn:uuix:6ba7b810-9dad-11d1-80b4-00c04fd430c8", false},
      {"6ba7b8109dad11d180b400c04fd430cz", false},
  };
  for (const auto& c : cases) {
    auto id = ParseUUID(c.text);
    EXPECT_EQ(id.has_value(), c.ok) << c.text;
    if (id) {
      EXPECT_EQ(FormatUUID(*id), canonical) << c.text;
    }
  }
}

}  // namespace
}  // namespace korvel

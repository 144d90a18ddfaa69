/*
 * trim strips ASCII and multibyte whitespace at both ends, and fields splits on runs of
 * whitespace. split keeps empty pieces, parseInt rejects trailing text, empty input and overflow,
 * and equalFold ignores case.
 */
#include <gtest/gtest.h>

#include "core/strings.h"

namespace korvel {
namespace {

TEST(Strings, TrimFieldsParse) {
  EXPECT_EQ(trim("  a b \t\n"), "a b");
  EXPECT_EQ(trim("\xc2\xa0x\xe3\x80\x80"), "x");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(fields(" 1920  1080\n"), (std::vector<std::string>{"1920", "1080"}));
  EXPECT_EQ(split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(parseInt("-12"), -12);
  EXPECT_EQ(parseInt("+7"), 7);
  EXPECT_FALSE(parseInt("12a"));
  EXPECT_FALSE(parseInt(""));
  EXPECT_FALSE(parseInt("99999999999999999999"));
  EXPECT_TRUE(equalFold("Signalling_URL", "signalling_url"));
  EXPECT_FALSE(equalFold("a", "ab"));
}

}  // namespace
}  // namespace korvel

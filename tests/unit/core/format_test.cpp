/*
 * Checks the printf-style formatter and the error types built on it. format fills verbs from its
 * arguments, errorf turns a %w argument into a wrapped cause whose kind survives further wrapping,
 * and Result and Status hold either a value or an Error.
 */
#include <gtest/gtest.h>

#include "core/format.h"

namespace korvel {
namespace {

TEST(Format, Verbs) {
  struct Case {
    std::string got, want;
  };
  // %v prints a string vector as its items joined by single spaces inside square brackets, so
  // these three args give [mousemove --sync 640] and an empty vector gives [].
  const std::vector<std::string> args{"mousemove", "--sync", "640"};
  const Case cases[] = {
      {format("a %s b", "x"), "a x b"},
      {format("%d items", 42), "42 items"},
      {format("%d", -7LL), "-7"},
      {format("%q", "he said \"hi\"\n"), "\"he said \\\"hi\\\"\\n\""},
      {format("%q", std::string("\xff", 1)), "\"\\xff\""},
      {format("%q", "привет"), "\"привет\""},
      {format("xdotool %v failed", args), "xdotool [mousemove --sync 640] failed"},
      {format("%v", std::vector<std::string>{}), "[]"},
      {format("100%%"), "100%"},
      {format("%s and %s", "one"), "one and %!s(MISSING)"},
      {format("%w", Error("inner")), "inner"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, ErrorfWrapsTheCauseAndKeepsItsKind) {
  // Error::cancelled renders as context canceled, which is why the wrapped texts below end with
  // those words.
  const Error inner = Error::cancelled();
  const Error outer = errorf("dial signalling: %w", inner);
  EXPECT_EQ(outer.text(), "dial signalling: context canceled");
  EXPECT_TRUE(outer.is(ErrorKind::Cancelled));
  const Error twice = errorf("session: %w", outer);
  EXPECT_TRUE(twice.is(ErrorKind::Cancelled));
  EXPECT_FALSE(twice.is(ErrorKind::DeadlineExceeded));
  // Without %w the text is kept but the cause is not.
  EXPECT_FALSE(errorf("lost: %s", inner).is(ErrorKind::Cancelled));
}

TEST(Result, CarriesValueOrError) {
  Result<int> good = 5;
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 5);
  Result<int> bad = Error("boom");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "boom");
  EXPECT_EQ(bad.value_or(9), 9);
  Status st;
  EXPECT_TRUE(st.ok());
  Status failed = Error("x");
  EXPECT_FALSE(failed.ok());
}

}  // namespace
}  // namespace korvel

// Message formatting with the verbs the protocol texts use:
//   %s text, %d decimal integer, %q quoted text with escapes, %v a list of
//   texts in brackets ("[a b c]"), %w the text of a wrapped Error, %% a percent.
// errorf() keeps the %w argument attached as the new error's cause.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/error.h"

namespace korvel {

class FormatArg {
 public:
  using List = std::vector<std::string>;

  FormatArg(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  FormatArg(const std::string& s) : v_(s) {}             // NOLINT
  FormatArg(const char* s) : v_(std::string(s)) {}       // NOLINT
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  FormatArg(I i) : v_(static_cast<std::int64_t>(i)) {}   // NOLINT
  FormatArg(bool b) : v_(std::string(b ? "true" : "false")) {}  // NOLINT
  FormatArg(double d);                                   // NOLINT
  FormatArg(const List& l) : v_(l) {}                    // NOLINT
  FormatArg(const Error& e) : v_(e) {}                   // NOLINT

  const std::variant<std::string, std::int64_t, List, Error>& get() const { return v_; }

 private:
  std::variant<std::string, std::int64_t, List, Error> v_;
};

// Formats `format` with `args`; a verb without an argument prints "%!v(MISSING)".
std::string formatMessage(std::string_view format, std::span<const FormatArg> args);

// Quotes `s` the way %q does: double quotes; \" \\ \n \r \t; \xNN for other
// control bytes and invalid UTF-8; \uXXXX or \UXXXXXXXX for other non-printable
// runes. Printable text, Cyrillic included, stays as it is.
std::string quote(std::string_view s);

// Prints a list of texts as %v does: "[a b c]".
std::string formatList(const std::vector<std::string>& items);

template <typename... Args>
std::string format(std::string_view fmt, const Args&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg("")};
  return formatMessage(fmt, std::span<const FormatArg>(list, sizeof...(Args)));
}

// Builds an Error; when an argument is an Error consumed by %w, the result
// wraps it (the first such argument is the cause).
Error errorFromArgs(std::string_view format, std::span<const FormatArg> args);

template <typename... Args>
Error errorf(std::string_view fmt, const Args&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg("")};
  return errorFromArgs(fmt, std::span<const FormatArg>(list, sizeof...(Args)));
}

}  // namespace korvel

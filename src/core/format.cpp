/*
 * Renders messages and errors from a format string and FormatArg values. formatImpl walks the
 * format once and consumes one argument per verb, and argText turns any argument kind into text.
 * errorFromArgs reuses the same walk to pick up the first Error given to %w as the new error's
 * cause.
 */
#include "core/format.h"

#include "core/strings.h"

#include <cstdio>

namespace korvel {

FormatArg::FormatArg(double d) {
  char buf[64];
  // %g keeps six significant digits, so 3.14159265 becomes "3.14159" and 1e21 becomes "1e+21".
  std::snprintf(buf, sizeof buf, "%g", d);
  v_ = std::string(buf);
}

namespace {

std::string argText(const FormatArg& a) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) return v;
        else if constexpr (std::is_same_v<V, std::int64_t>) return std::to_string(v);
        else if constexpr (std::is_same_v<V, FormatArg::List>) return formatList(v);
        else return v.text();
      },
      a.get());
}

}  // namespace

std::string quote(std::string_view v) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < v.size();) {
    char32_t r = 0;
    const size_t n = decodeUTF8(v, i, r);
    // On invalid UTF-8, one byte is escaped and decoding restarts at the next byte, so a stray
    // 0xff becomes \xff and the rest of the text still decodes.
    if (n == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(v[i]));
      out += buf;
      ++i;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (isPrintableRune(r)) {
          out.append(v.substr(i, n));
        } else if (r < 0x80) {
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
          out += buf;
        } else if (r < 0x10000) {
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
          out += buf;
        } else {
          std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
          out += buf;
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string formatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

namespace {

std::string formatImpl(std::string_view fmt, std::span<const FormatArg> args, const Error** wrapped) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%' || i + 1 == fmt.size()) {
      out += fmt[i];
      continue;
    }
    const char verb = fmt[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // Every verb except %% uses up one argument, so "%s %d" with a single argument ends in
    // "%!d(MISSING)".
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& a = args[next++];
    switch (verb) {
      case 'q':
        out += quote(argText(a));
        break;
      case 'w':
        // Only the first Error consumed by %w is kept as the cause; %w on an argument that is not
        // an Error just prints its text.
        if (wrapped != nullptr && *wrapped == nullptr) {
          if (const auto* e = std::get_if<Error>(&a.get())) *wrapped = e;
        }
        out += argText(a);
        break;
      default:  // s, d, v
        out += argText(a);
    }
  }
  return out;
}

}  // namespace

std::string formatMessage(std::string_view format, std::span<const FormatArg> args) {
  return formatImpl(format, args, nullptr);
}

Error errorFromArgs(std::string_view format, std::span<const FormatArg> args) {
  const Error* cause = nullptr;
  // The cause points into `args`, so it is copied into the new Error here, while the caller's
  // array is still alive.
  std::string text = formatImpl(format, args, &cause);
  if (cause != nullptr) return Error(std::move(text), *cause);
  return Error(std::move(text));
}

}  // namespace korvel

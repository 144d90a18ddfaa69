// A small URL splitter for the addresses users type and the services we dial.
// It follows the generic URL syntax the way common HTTP stacks split it:
// "scheme:" (lower-cased), "//authority" with optional user information,
// a path, a raw query after "?" and a fragment after "#". A text without a
// scheme is a relative reference (path only, unless it starts with "//").
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace korvel {

struct URL {
  std::string scheme;    // lower case, empty for a relative reference
  std::string opaque;    // "mailto:x" style remainder when there is no "//"
  std::string userinfo;  // raw "user:password", without the "@"
  bool hasUserinfo = false;
  std::string host;      // host and optional port, "[v6]:port" kept bracketed
  std::string path;      // percent-decoded
  std::string rawPath;   // the path exactly as written
  std::string rawQuery;  // without the "?"
  std::string fragment;  // percent-decoded, without the "#"

  // The host without port and without IPv6 brackets.
  std::string hostname() const;
  // The port digits after the host, or empty.
  std::string port() const;
  // rawPath (or "/" when empty) plus "?" and the raw query when there is one:
  // the request target of an HTTP request.
  std::string requestURI() const;
};

// Splits `text`. Fails on control characters, a malformed scheme, an invalid
// port, characters that cannot appear in a host name, or bad percent escapes.
Result<URL> parseURL(std::string_view text);

// Escapes `s` for use as one query component: space as "+", everything but
// letters, digits and "-_.~" percent-encoded in upper-case hex.
std::string queryEscape(std::string_view s);

}  // namespace korvel

/*
 * Decides whether Host, Origin and Referer headers point back at this UI server. refererAllowed
 * reduces a Referer to its origin and calls originAllowed. originAllowed strips the http scheme
 * and calls hostAllowed, which compares host and port against the values the constructor
 * normalised.
 */
#include "ui/local_guard.h"

#include <arpa/inet.h>

#include "core/strings.h"

namespace korvel {

namespace {

// inet_pton returns 1 only for a complete IPv4 or IPv6 literal; the 16-byte buffer fits either
// form.
bool isIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Splits "host:port", "[v6]:port" or a bare host; the host comes back lower
// case without brackets. False for text that is not an authority.
bool splitAuthority(std::string_view text, std::string& host, std::string& port) {
  // Example: "[::1]:17880" gives host "::1" and port "17880", while an unbracketed "::1" has more
  // than one colon and is refused.
  if (text.empty()) return false;
  if (text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    host = toLower(text.substr(1, close - 1));
    std::string_view rest = text.substr(close + 1);
    if (rest.empty()) {
      port.clear();
    } else if (rest.front() == ':') {
      port = std::string(rest.substr(1));
    } else {
      return false;
    }
  } else {
    std::size_t colon = text.rfind(':');
    if (colon != std::string_view::npos && text.find(':') != colon) return false;  // bare v6 is not an authority
    host = toLower(text.substr(0, colon));
    port = colon == std::string_view::npos ? std::string() : std::string(text.substr(colon + 1));
  }
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  // A port with a non-digit, or an empty host such as ":8080", makes the text invalid.
  return !host.empty();
}

}  // namespace

LocalGuard::LocalGuard(std::string listenHost, int port) : port_(std::to_string(port)) {
  // Brackets are removed so that a listen host of "[::1]" compares equal to the host
  // splitAuthority returns.
  if (!listenHost.empty() && listenHost.front() == '[' && listenHost.back() == ']') {
    listenHost = listenHost.substr(1, listenHost.size() - 2);
  }
  listenHost_ = toLower(listenHost);
  // An empty listen host counts as listening on every address.
  anyAddress_ = listenHost_.empty() || listenHost_ == "0.0.0.0" || listenHost_ == "::";
}

bool LocalGuard::hostAllowed(std::string_view hostHeader) const {
  std::string host, port;
  if (!splitAuthority(trimView(hostHeader), host, port)) return false;
  // A Host header without a port means 80, so "localhost" alone passes only when the server is
  // bound to port 80.
  if (port.empty()) port = "80";
  if (port != port_) return false;
  if (host == listenHost_ || host == "localhost" || host == "127.0.0.1" || host == "::1") return true;
  return anyAddress_ && isIPLiteral(host);
}

bool LocalGuard::originAllowed(std::string_view origin) const {
  origin = trimView(origin);
  constexpr std::string_view scheme = "http://";
  if (origin.size() <= scheme.size() || !equalFold(origin.substr(0, scheme.size()), scheme)) return false;
  std::string_view authority = origin.substr(scheme.size());
  // Anything beyond the authority, including a trailing slash or user info, means the value is not
  // an origin.
  if (authority.find_first_of("/?#@") != std::string_view::npos) return false;
  return hostAllowed(authority);
}

bool LocalGuard::refererAllowed(std::string_view referer) const {
  referer = trimView(referer);
  constexpr std::string_view scheme = "http://";
  if (referer.size() <= scheme.size() || !equalFold(referer.substr(0, scheme.size()), scheme)) return false;
  std::size_t end = referer.find_first_of("/?#", scheme.size());
  std::string_view origin = referer.substr(0, end);
  if (origin.find('@', scheme.size()) != std::string_view::npos) return false;
  return originAllowed(origin);
}

}  // namespace korvel

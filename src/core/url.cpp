/*
 * Splits URL text into scheme, opaque part, user information, host, path, raw query and fragment,
 * validating as it goes. parseURL strips the fragment and query and detects a scheme. It then
 * either stops with an opaque remainder or carves out the authority, checking the host with
 * parseHost and the userinfo with validUserinfo. unescape does the percent-decoding for every
 * part, with stricter rules for hosts. hostname, port and requestURI read back from the stored
 * fields, and queryEscape encodes in the other direction.
 */
#include "core/url.h"

#include "core/format.h"
#include "core/strings.h"

namespace korvel {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Only called on characters isHex accepted, so the last branch covers 'A' to 'F'.
int unhex(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

Error urlError(std::string_view op, std::string_view text, std::string_view why) {
  return Error(format("%s %q: %s", op, text, why));
}

// Only Host changes unescape's checks; the other values decode alike.
enum class Part { Path, Host, Fragment, Userinfo };

// Characters a host may hold besides letters, digits and bytes >= 0x80.
bool hostCharAllowed(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
    case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
    case '-': case '_': case '.': case '~':
      return true;
    default:
      return false;
  }
}

// Percent-decodes `s`; "why" receives the reason on failure.
bool unescape(std::string_view s, Part part, std::string* out, std::string* why) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Needs two hex digits after '%': "%4" at the end or "%zz" fails, and the message quotes up
      // to three bytes from the '%'.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        *why = format("invalid URL escape %q", s.substr(i, 3));
        return false;
      }
      // Escaped control bytes make no sense in a host name; "%25" (the
      // percent sign itself) is the one low escape that does.
      if (part == Part::Host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        *why = format("invalid URL escape %q", s.substr(i, 3));
        return false;
      }
      // The byte is high*16+low, so "%41" is 'A'; in a host, though, any escape whose first digit
      // is below 8 was already refused unless it is "%25".
      out->push_back(static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2])));
      i += 2;
      continue;
    }
    // In a host, ASCII bytes must be letters, digits or hostCharAllowed, while bytes of 0x80 and
    // above pass; the space in "a b.com" fails here.
    if (part == Part::Host && static_cast<unsigned char>(c) < 0x80 && !isAlpha(c) && !isDigit(c) &&
        !hostCharAllowed(c)) {
      *why = format("invalid character %q in host name", std::string_view(&s[i], 1));
      return false;
    }
    out->push_back(c);
  }
  return true;
}

// Empty, or ':' followed only by digits: ":" alone passes and ":80x" fails.
bool validOptionalPort(std::string_view colonPort) {
  if (colonPort.empty()) return true;
  if (colonPort[0] != ':') return false;
  for (char c : colonPort.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// Checks the raw text before decoding, so '%' is allowed here and unescape validates its escapes
// afterwards.
bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isAlpha(c) || isDigit(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// The port is checked on the raw text. A bracketed host takes its port after the last ']';
// otherwise it is taken after the last ':', so "a:80" passes and "a:b" fails with port ":b".
bool parseHost(std::string_view host, std::string* out, std::string* why) {
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) {
      *why = "missing ']' in host";
      return false;
    }
    if (!validOptionalPort(host.substr(close + 1))) {
      *why = format("invalid port %q after host", host.substr(close + 1));
      return false;
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) {
      *why = format("invalid port %q after host", host.substr(colon));
      return false;
    }
  }
  return unescape(host, Part::Host, out, why);
}

}  // namespace

// "[::1]:8080" gives "::1", and an unclosed '[' gives everything after it; "host:80" gives "host",
// while "host:x" is kept whole because ":x" is not a port.
std::string URL::hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    const size_t close = h.find(']');
    return std::string(close == std::string_view::npos ? h.substr(1) : h.substr(1, close - 1));
  }
  const size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) h = h.substr(0, colon);
  return std::string(h);
}

std::string URL::port() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    const size_t close = h.find(']');
    if (close == std::string_view::npos) return {};
    h = h.substr(close + 1);
    // "[::1]:" gives an empty port because at least one byte must follow the ':'.
    return h.size() > 1 && h[0] == ':' ? std::string(h.substr(1)) : std::string();
  }
  const size_t colon = h.rfind(':');
  if (colon == std::string_view::npos || !validOptionalPort(h.substr(colon))) return {};
  return std::string(h.substr(colon + 1));
}

std::string URL::requestURI() const {
  // An opaque URL such as mailto uses its opaque text as the target instead of the path.
  std::string out = opaque.empty() ? rawPath : opaque;
  if (out.empty()) out = "/";
  if (!rawQuery.empty()) out += "?" + rawQuery;
  return out;
}

Result<URL> parseURL(std::string_view text) {
  for (char c : text) {
    // Any byte below 0x20, or DEL, rejects the whole text before splitting; bytes of 0x80 and
    // above are allowed.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return urlError("parse", text, "net/url: invalid control character in URL");
    }
  }
  URL u;
  std::string why;
  std::string_view rest = text;
  std::string_view frag;
  // The first '#' ends the URL; later '#' bytes belong to the fragment.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    frag = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  // Only the empty text returns here, as a URL with every field empty.
  if (rest.empty() && frag.empty() && text.empty()) return u;

  // Scheme: a letter, then letters, digits, "+", "-" or "."; any other byte
  // before the first ":" means there is no scheme at all.
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      // A digit, '+', '-' or '.' in first place means no scheme, so the scan stops with rest left
      // whole.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return urlError("parse", text, "missing protocol scheme");
      u.scheme = toLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }

  // The query is cut at the first '?' after the scheme and kept raw, never decoded.
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    // With a scheme and no leading '/', the remainder is opaque: "mailto:a@b" keeps "a@b" there
    // and leaves host and path empty.
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      if (!unescape(frag, Part::Fragment, &u.fragment, &why)) return urlError("parse", text, why);
      return u;
    }
    const std::string_view segment = rest.substr(0, rest.find('/'));
    // "1a:b" reaches here because a leading digit means no scheme, and it is refused because its
    // first segment holds a colon.
    if (segment.find(':') != std::string_view::npos) {
      return urlError("parse", text, "first path segment in URL cannot contain colon");
    }
  }

  // Without a scheme, text starting "///" stays a path while "//h/p" splits into authority "h" and
  // rest "/p"; with a scheme any "//" starts an authority.
  if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    // The last '@' separates userinfo, so "a@b@h" has userinfo "a@b" and host "h".
    const size_t at = authority.rfind('@');
    const std::string_view hostPart = at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (!parseHost(hostPart, &u.host, &why)) return urlError("parse", text, why);
    if (at != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at);
      if (!validUserinfo(userinfo)) return urlError("parse", text, "net/url: invalid userinfo");
      std::string decoded;
      // Decoded only to validate its escapes; userinfo is stored as written.
      if (!unescape(userinfo, Part::Userinfo, &decoded, &why)) return urlError("parse", text, why);
      u.userinfo = std::string(userinfo);
      u.hasUserinfo = true;
    }
  }

  // path gets the decoded form and rawPath the text as written, so "/a%20b" gives path "/a b".
  if (!unescape(rest, Part::Path, &u.path, &why)) return urlError("parse", text, why);
  u.rawPath = std::string(rest);
  if (!unescape(frag, Part::Fragment, &u.fragment, &why)) return urlError("parse", text, why);
  return u;
}

// "a b/c" becomes "a+b%2Fc": each byte outside the kept set becomes '%' and two upper-case hex
// digits of its unsigned value.
std::string queryEscape(std::string_view s) {
  static const char* const hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (isAlpha(c) || isDigit(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      const auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 15]);
    }
  }
  return out;
}

}  // namespace korvel

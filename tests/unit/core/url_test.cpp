/*
 * Checks how parseURL splits an address into scheme, host, port, path and query, what it rejects,
 * opaque forms such as stun:host:3478, and queryEscape. hostname drops the brackets and port from
 * host. path holds the unescaped form, while requestURI keeps the raw path plus ?query, and an
 * empty path gives /.
 */
#include "core/url.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

struct SplitCase {
  const char* text;
  const char* scheme;
  const char* host;
  const char* hostname;
  const char* port;
  const char* path;
  const char* query;
  const char* requestURI;
};

TEST(URLTest, SplitsValidAddresses) {
  // The scheme is lowercased but the case of the host is kept. Userinfo is split off the host, the
  // fragment is dropped, and a trailing colon leaves an empty port.
  const SplitCase cases[] = {
      {"https://10.0.0.5:8443", "https", "10.0.0.5:8443", "10.0.0.5", "8443", "", "", "/"},
      {"wss://10.0.0.5/socket/", "wss", "10.0.0.5", "10.0.0.5", "", "/socket/", "", "/socket/"},
      {"http://u:p@host:8080/portal?x=1#top", "http", "host:8080", "host", "8080", "/portal", "x=1", "/portal?x=1"},
      {"HTTPS://Example.COM/a%20b", "https", "Example.COM", "Example.COM", "", "/a b", "", "/a%20b"},
      {"ws://[::1]:9000/ws", "ws", "[::1]:9000", "::1", "9000", "/ws", "", "/ws"},
      {"https://", "https", "", "", "", "", "", "/"},
      {"https://host:", "https", "host:", "host", "", "", "", "/"},
      {"/relative/path?q", "", "", "", "", "/relative/path", "q", "/relative/path?q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = parseURL(c.text);
    ASSERT_TRUE(u.ok()) << u.error().text();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->hostname(), c.hostname);
    EXPECT_EQ(u->port(), c.port);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->rawQuery, c.query);
    EXPECT_EQ(u->requestURI(), c.requestURI);
  }
  auto userinfo = parseURL("http://u:p@host/");
  ASSERT_TRUE(userinfo.ok());
  EXPECT_TRUE(userinfo->hasUserinfo);
  EXPECT_EQ(userinfo->userinfo, "u:p");
}

TEST(URLTest, RejectsMalformedAddresses) {
  // Every entry must fail, including a relative reference whose first segment holds a colon.
  const char* cases[] = {
      "https://host:port",        // port must be digits
      "https://foo bar",          // space in the host
      "https://host/a%zz",        // bad escape
      "https://[::1",             // unclosed bracket
      ":nothing",                 // empty scheme
      "http://a\x01b",            // control byte
      "1abc:x/y",                 // no scheme, colon in first segment
      "https://us er@host",       // bad userinfo
  };
  for (const char* text : cases) {
    EXPECT_FALSE(parseURL(text).ok()) << text;
  }
}

TEST(URLTest, OpaqueWhenNoSlashesFollowTheScheme) {
  auto u = parseURL("stun:host:3478");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->scheme, "stun");
  EXPECT_EQ(u->opaque, "host:3478");
  EXPECT_EQ(u->host, "");
}

TEST(URLTest, QueryEscapeEncodesAComponent) {
  EXPECT_EQ(queryEscape("abc-_.~XYZ09"), "abc-_.~XYZ09");
  // Unreserved characters pass through and a space becomes +. Every other byte, including each
  // byte of multibyte text, becomes % followed by two uppercase hex digits.
  EXPECT_EQ(queryEscape("a b&c=d/e?f#g+h"), "a+b%26c%3Dd%2Fe%3Ff%23g%2Bh");
  EXPECT_EQ(queryEscape("ПК"), "%D0%9F%D0%9A");
  EXPECT_EQ(queryEscape(""), "");
}

}  // namespace
}  // namespace korvel

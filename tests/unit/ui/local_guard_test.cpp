#include <gtest/gtest.h>

#include "ui/local_guard.h"

namespace korvel {
namespace {

TEST(LocalGuard, HostHeader) {
  struct Case {
    std::string listen;
    std::string host;
    bool allowed;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1:17880", true},
      {"127.0.0.1", "localhost:17880", true},
      {"127.0.0.1", "[::1]:17880", true},
      {"127.0.0.1", "127.0.0.1:17881", false},
      {"127.0.0.1", "127.0.0.1", false},
      {"127.0.0.1", "rebound.example:17880", false},
      {"127.0.0.1", "localhost.evil.example:17880", false},
      {"127.0.0.1", "192.168.1.5:17880", false},
      {"127.0.0.1", "", false},
      {"127.0.0.1", "::1:17880", false},
      {"localhost", "LocalHost:17880", true},
      {"0.0.0.0", "192.168.1.5:17880", true},  // all addresses: any IP literal
      {"0.0.0.0", "[fe80::1]:17880", true},
      {"0.0.0.0", "myhost.lan:17880", false},
      {"[::1]", "[::1]:17880", true},
      {"192.168.1.5", "192.168.1.5:17880", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen + " / " + c.host);
    EXPECT_EQ(LocalGuard(c.listen, 17880).hostAllowed(c.host), c.allowed);
  }
}

TEST(LocalGuard, OriginAndReferer) {
  LocalGuard g("127.0.0.1", 17880);
  struct Case {
    std::string value;
    bool asOrigin, asReferer;
  } cases[] = {
      {"http://127.0.0.1:17880", true, true},
      {"http://localhost:17880", true, true},
      {"http://127.0.0.1:17880/remote?code=1", false, true},
      {"http://127.0.0.1:17880/", false, true},
      {"https://127.0.0.1:17880", false, false},
      {"http://127.0.0.1:9999", false, false},
      {"http://evil.example", false, false},
      {"null", false, false},
      {"http://127.0.0.1:17880@evil.example", false, false},
      {"http://evil.example/?http://127.0.0.1:17880", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(g.originAllowed(c.value), c.asOrigin);
    EXPECT_EQ(g.refererAllowed(c.value), c.asReferer);
  }
}

}  // namespace
}  // namespace korvel

/*
 * Table-driven test of normalizeAPIURLInput: every typed address must map to the expected
 * normalized base URL.
 */
#include <gtest/gtest.h>

#include "account/account.h"

namespace korvel::account {
namespace {

TEST(AccountNormalizeTest, NormalisesTypedAddresses) {
  // The cases cover trimming spaces, https when no scheme is typed, wss/ws mapped to https/http,
  // dropping path, query, fragment and user info, and lowering the scheme while keeping the host's
  // case.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"   ", ""},
      {"10.0.0.5:8443", "https://10.0.0.5:8443"},
      {"wss://10.0.0.5/socket/", "https://10.0.0.5"},
      {"ws://10.0.0.5:8080/ws", "http://10.0.0.5:8080"},
      {"http://10.0.0.5:8080/portal?x=1", "http://10.0.0.5:8080"},
      {"  https://user:pw@Example.org/a#b  ", "https://Example.org"},
      {"HTTPS://host", "https://host"},
      {"https://", "https:"},
      {"https:///", "https:"},
      {"example.org/", "https://example.org"},
      {"https://bad host/", "https://bad host"},
      {"https://host:port//", "https://host:port"},
  };
  // The input is printed with any mismatch so the failing case is named.
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeAPIURLInput(in), want) << in;
}

}  // namespace
}  // namespace korvel::account

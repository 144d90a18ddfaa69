// The account client against a real korvel-server.
#include <gtest/gtest.h>

#include <regex>

#include "account/account.h"
#include "core/strings.h"
#include "server_fixture.h"

namespace korvel::account {
namespace {

using korvel::testing::KorvelServer;
using namespace std::chrono_literals;

// Runs one round of a loop and returns what its callbacks received.
template <typename Value, typename Loop>
std::pair<std::optional<Value>, std::optional<Error>> oneRound(Loop loop) {
  // The callbacks fill these through reference captures, so `loop` must call them before it
  // returns. Both stay empty if the loop ends without calling either callback.
  std::optional<Value> value;
  std::optional<Error> error;
  // Each callback stops the loop after one result, so `loop` must return once its token is
  // stopped. A loop that ignores the token keeps oneRound from returning.
  std::stop_source stop;
  loop(
      stop.get_token(),
      [&](const Value& v) {
        value = v;
        stop.request_stop();
      },
      [&](const Error& e) {
        error = e;
        stop.request_stop();
      });
  return {value, error};
}

class AccountServerTest : public ::testing::Test {
 protected:
  // Every test gets a fresh server. The user's password keeps a leading and a trailing space, and
  // the sign-in checks below rely on that.
  void start(bool tls) {
    auto s = KorvelServer::start({.tls = tls});
    ASSERT_TRUE(s.ok()) << s.error().text();
    server = std::move(*s);
    ASSERT_TRUE(server->addUser("user@example.org", " secret pass ").ok());
  }
  std::unique_ptr<KorvelServer> server;
};

TEST_F(AccountServerTest, SignInRegistrationAndPolicy) {
  start(false);
  // The password is compared exactly as stored, spaces included. So the trimmed form is refused
  // with the same text as an account that does not exist.
  EXPECT_EQ(backendLogin({}, server->apiURL(), false, "user@example.org", "secret pass").error().text(),
            "неверный email или пароль");
  EXPECT_EQ(backendLogin({}, server->apiURL(), false, "nobody@example.org", " secret pass ").error().text(),
            "неверный email или пароль");
  // A trailing slash on the API URL and a padded, upper-case email still sign in, as long as the
  // password is exact.
  auto key = backendLogin({}, server->apiURL() + "/", false, "  USER@example.org ", " secret pass ");
  ASSERT_TRUE(key.ok()) << key.error().text();

  auto beat = [&](const std::string& k, const std::string& device) {
    return oneRound<std::string>([&](std::stop_token stop, auto onCode, auto onError) {
      runDeviceHeartbeat(stop, server->apiURL(), k, device, false, onCode, onError);
    });
  };
  auto [code, beatError] = beat(*key, "device-1");
  ASSERT_FALSE(beatError) << beatError->text();
  ASSERT_TRUE(code);
  // The code is nine digits and never starts with zero.
  EXPECT_TRUE(std::regex_match(*code, std::regex("[1-9][0-9]{8}"))) << *code;
  // Stable for the device, distinct for another one.
  EXPECT_EQ(beat(*key, "device-1").first, code);
  auto other = beat(*key, "device-2").first;
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *code);

  // An unknown key fails the heartbeat with an error that has a 401 status prefix, and no code is
  // returned.
  auto [badCode, badKeyError] = beat("kv_wrong", "device-1");
  EXPECT_FALSE(badCode);
  ASSERT_TRUE(badKeyError);
  EXPECT_TRUE(startsWith(badKeyError->text(), "api status 401: ")) << badKeyError->text();

  auto policy = [&](const std::string& k) {
    return oneRound<AccountPolicy>([&](std::stop_token stop, auto onPolicy, auto onError) {
      runPolicyRefresh(stop, server->apiURL(), k, "device-1", false, onPolicy, onError);
    });
  };
  auto [initial, policyError] = policy(*key);
  ASSERT_FALSE(policyError) << policyError->text();
  ASSERT_TRUE(initial);
  // With no policy set on the server, the refresh reports a loaded policy with all four switches
  // on.
  EXPECT_TRUE(initial->Loaded && initial->RequireConfirmation && initial->AllowFileTransfer && initial->AllowChat &&
              initial->AllowClipboardText);

  // Only the two named switches change. AllowFileTransfer keeps its earlier value, which is
  // checked below.
  ASSERT_TRUE(server->setPolicy("user@example.org", {"--require-confirmation=false", "--allow-chat=false"}).ok());
  auto changed = policy(*key).first;
  ASSERT_TRUE(changed);
  EXPECT_FALSE(changed->RequireConfirmation);
  EXPECT_FALSE(changed->AllowChat);
  EXPECT_TRUE(changed->AllowFileTransfer);

  // The policy refresh reports a bad key as the bare text "unauthorized", with no status prefix
  // like the heartbeat's error.
  EXPECT_EQ(policy("kv_wrong").second->text(), "unauthorized");

  // Neither the password nor the key shows up in the service's log.
  const std::string log = server->log();
  EXPECT_EQ(log.find("secret pass"), std::string::npos);
  EXPECT_EQ(log.find(*key), std::string::npos);
}

TEST_F(AccountServerTest, SelfSignedTLSNeedsTheInsecureSwitch) {
  start(true);
  // Without the insecure switch, the self-signed certificate is refused and the error carries the
  // connection-failure prefix.
  auto refused = backendLogin({}, server->apiURL(), false, "user@example.org", " secret pass ");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(startsWith(refused.error().text(), "не удалось подключиться к серверу: ")) << refused.error().text();

  auto key = backendLogin({}, server->apiURL(), true, "user@example.org", " secret pass ");
  ASSERT_TRUE(key.ok()) << key.error().text();
  // The heartbeat takes its own insecure flag, separate from the one used for sign-in, so it is
  // set here as well.
  auto [code, error] = oneRound<std::string>([&](std::stop_token stop, auto onCode, auto onError) {
    runDeviceHeartbeat(stop, server->apiURL(), *key, "device-1", true, onCode, onError);
  });
  ASSERT_FALSE(error) << error->text();
  EXPECT_TRUE(code);
}

}  // namespace
}  // namespace korvel::account

// The account service client: sign-in, the device registration heartbeat and
// the policy refresh. The functions keep no state beyond their arguments;
// each builds its own HTTP(S) client that never uses a proxy.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.h"

namespace korvel::account {

// The device policy as the service hands it out. The application copies it
// into its own state record.
struct AccountPolicy {
  bool Loaded = false;
  bool RequireConfirmation = false;
  bool AllowFileTransfer = false;
  bool AllowChat = false;
  bool AllowClipboardText = false;
};

// Time limits and periods; the defaults are the protocol's, tests shorten them.
struct AccountOptions {
  std::chrono::milliseconds loginTimeout{std::chrono::seconds(15)};    // whole sign-in exchange
  std::chrono::milliseconds requestTimeout{std::chrono::seconds(12)};  // each periodic exchange
  std::chrono::milliseconds interval{std::chrono::seconds(60)};        // between periodic requests
};

// The base address of the service from what the user typed: "ws"/"wss" become
// "http"/"https", a missing scheme becomes "https", and only scheme and host
// (with port) are kept. "10.0.0.5:8443" gives "https://10.0.0.5:8443".
std::string normalizeAPIURLInput(std::string_view input);

// Exchanges e-mail and password for an API key. The e-mail is trimmed, the
// password is sent as typed. Errors carry the texts the user sees.
Result<std::string> backendLogin(std::stop_token stop, std::string_view apiURL, bool insecureTLS,
                                 std::string_view email, std::string_view password,
                                 const AccountOptions& options = {});

// Registers the device at once and then every interval until `stop`; a
// non-blank public code in an answer goes to `onPublicCode` exactly as
// received. Returns at once, sending nothing, when the address, key or device
// identifier is blank. Every failed request goes to `onError`.
void runDeviceHeartbeat(std::stop_token stop, std::string_view apiURL, std::string_view apiKey,
                        std::string_view deviceID, bool insecureTLS,
                        const std::function<void(const std::string&)>& onPublicCode,
                        const std::function<void(const Error&)>& onError, const AccountOptions& options = {});

// Fetches the policy at once and then every interval until `stop`. Returns at
// once when the address or key is blank; a blank device identifier only
// leaves out the query.
void runPolicyRefresh(std::stop_token stop, std::string_view apiURL, std::string_view apiKey,
                      std::string_view deviceID, bool insecureTLS,
                      const std::function<void(const AccountPolicy&)>& onPolicy,
                      const std::function<void(const Error&)>& onError, const AccountOptions& options = {});

}  // namespace korvel::account

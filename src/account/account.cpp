/*
 * Talks to the account service over HTTP(S) through httpExchange: a one-shot sign-in that trades
 * e-mail and password for an API key, and two loops that register the device and fetch its policy
 * on a fixed period. Each call trims its address, key and identifiers first and builds its request
 * once. Answers are read by a lenient JSON decoder that takes only the first value and matches
 * member names without regard to ASCII case. Both loops share repeat, which runs a request at once
 * and then on a schedule until the stop token fires, passing failures to the caller's error
 * callback without ending.
 */
#include "account/account.h"

#include <unistd.h>

#include <climits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "account/http_client.h"
#include "core/cancel.h"
#include "core/format.h"
#include "core/strings.h"
#include "core/url.h"

namespace korvel::account {

using nlohmann::json;

namespace {

// Caps on the body kept from an answer: 32768 bytes for successful JSON, 8192 for sign-in errors
// and 4096 for periodic request errors. Bodies are truncated beyond these, so an oversized JSON
// answer can then fail to decode.
constexpr std::size_t kJSONLimit = 32768;
constexpr std::size_t kLoginErrorLimit = 8192;
constexpr std::size_t kLoopErrorLimit = 4096;

std::string stripTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string baseAddress(std::string_view apiURL) { return stripTrailingSlashes(trim(apiURL)); }

bool is2xx(int status) { return status >= 200 && status <= 299; }

// Compact output without indentation; invalid UTF-8 in a string is replaced rather than making
// dump throw.
std::string dumpJSON(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Reads the first JSON value of an answer body; whatever follows it is
// ignored, as a streaming decoder would. Empty when there is no valid value.
std::optional<json> decodeFirstValue(const std::string& body) {
  std::istringstream in(body);
  json value;
  // operator>> stops after one complete value, so a body like {"a":1} followed by other text still
  // decodes; an empty or malformed body throws a parse error, which is caught here.
  try {
    in >> value;
  } catch (const json::exception&) {
    return std::nullopt;
  }
  return value;
}

// The member matching `name` without regard to ASCII case; the last one wins.
const json* member(const json& object, std::string_view name) {
  const json* found = nullptr;
  for (const auto& [key, value] : object.items()) {
    if (equalFold(key, name)) found = &value;
  }
  return found;
}

// A text member of an object answer: absent or null reads as empty; a null
// answer is an empty object; anything else of the wrong type is a failure.
std::optional<std::string> textMember(const json& answer, std::string_view name) {
  // A body of just null counts as an object with no members, so the caller gets an empty text, not
  // a failure.
  if (answer.is_null()) return std::string();
  if (!answer.is_object()) return std::nullopt;
  const json* v = member(answer, name);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Loaded is set even when the answer or its policy member is null, so an empty policy reads as
// loaded with every flag false. A flag of the wrong type rejects the whole answer; absent or null
// flags keep false. Example: {"policy":{"allow_chat":true}} gives Loaded and AllowChat true, the
// other three false.
std::optional<AccountPolicy> decodePolicy(const json& answer) {
  AccountPolicy policy;
  policy.Loaded = true;
  if (answer.is_null()) return policy;
  if (!answer.is_object()) return std::nullopt;
  const json* p = member(answer, "policy");
  if (p == nullptr || p->is_null()) return policy;
  if (!p->is_object()) return std::nullopt;
  // Pairs each wire name with the field it sets, so one rule covers all four flags.
  const std::pair<std::string_view, bool*> flags[] = {
      {"require_confirmation", &policy.RequireConfirmation},
      {"allow_file_transfer", &policy.AllowFileTransfer},
      {"allow_chat", &policy.AllowChat},
      {"allow_clipboard_text", &policy.AllowClipboardText},
  };
  for (const auto& [name, flag] : flags) {
    const json* v = member(*p, name);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_boolean()) return std::nullopt;
    *flag = v->get<bool>();
  }
  return policy;
}

std::string deviceName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // gethostname is given one byte less than the zero-filled buffer, so the last byte always
  // terminates the name. A failed or blank lookup falls back to a fixed name.
  if (::gethostname(buf, sizeof buf - 1) == 0 && !trimView(buf).empty()) return buf;
  return "ПК";
}

// Runs `once` at once and then every interval, measured from the end of the
// first run, until `stop`. A failure goes to `onError`; after a run that the
// stop interrupted, the loop ends.
void repeat(std::stop_token stop, std::chrono::milliseconds interval, const std::function<Status()>& once,
            const std::function<void(const Error&)>& onError) {
  // Without an onError the failure is dropped; the loop continues either way.
  auto runOnce = [&] {
    if (auto st = once(); !st && onError) onError(st.error());
  };
  runOnce();
  // The schedule starts when the first run returns. With a 60 s interval and a first run of 5 s,
  // later runs are due at 65, 125, 185 s.
  auto next = Clock::now() + interval;
  while (!stop.stop_requested()) {
    const auto now = Clock::now();
    // A deadline already passed skips the sleep; a false result from sleepFor ends the loop
    // without another run.
    if (next > now && !sleepFor(stop, next - now)) return;
    // Checked again so a stop that arrives as the sleep ends does not start one more request.
    if (stop.stop_requested()) return;
    runOnce();
    // Stepping from the previous deadline keeps a fixed grid. With 60 s, if the run due at 125 s
    // ends at 200 s, the deadline 185 s is behind, so it becomes 200 s and exactly one run follows
    // at once.
    next += interval;
    // A run longer than the period leaves one tick waiting, not a burst.
    if (next < Clock::now()) next = Clock::now();
  }
}

}  // namespace

std::string normalizeAPIURLInput(std::string_view input) {
  std::string s = trim(input);
  if (s.empty()) return s;
  if (startsWith(s, "ws://")) s = "http://" + s.substr(5);
  if (startsWith(s, "wss://")) s = "https://" + s.substr(6);
  if (s.find("://") == std::string::npos) s = "https://" + s;
  if (auto u = parseURL(s); u && !trimView(u->scheme).empty() && !trimView(u->host).empty()) {
    return stripTrailingSlashes(u->scheme + "://" + u->host);
  }
  return stripTrailingSlashes(s);
}

Result<std::string> backendLogin(std::stop_token stop, std::string_view apiURL, bool insecureTLS,
                                 std::string_view email, std::string_view password, const AccountOptions& options) {
  const std::string base = baseAddress(apiURL);
  const std::string trimmedEmail = trim(email);
  // Checked before any network use, so a blank address or credential never leaves the process.
  if (base.empty()) return Error("не задан api_url");
  if (trimmedEmail.empty() || password.empty()) return Error("введите email и пароль");

  const std::string url = base + "/api/v1/auth/login";
  // Parsed here only to fail early with the parser's own error for a malformed address.
  if (auto u = parseURL(url); !u) return u.error();
  nlohmann::ordered_json body;
  body["email"] = trimmedEmail;
  body["password"] = std::string(password);
  auto resp = httpExchange(stop,
                           {.method = "POST",
                            .url = url,
                            .headers = {{"Content-Type", "application/json"}},
                            .body = dumpJSON(body)},
                           {.timeout = options.loginTimeout,
                            .insecureTLS = insecureTLS,
                            .successBodyLimit = kJSONLimit,
                            .errorBodyLimit = kLoginErrorLimit});
  if (!resp) return errorf("не удалось подключиться к серверу: %w", resp.error());
  // 401 gets its own message. Any other non-2xx status shows the server's trimmed body as the
  // error, or "api status N" when that body is blank.
  if (resp->status == 401) return Error("неверный email или пароль");
  if (!is2xx(resp->status)) {
    const std::string text = trim(resp->body);
    if (text.empty()) return Error(format("api status %d", resp->status));
    return Error(text);
  }
  auto answer = decodeFirstValue(resp->body);
  // A 2xx body that is not JSON, or whose api_key is not a string, is a read failure. A missing or
  // null api_key reads as empty and is reported by the check below.
  if (!answer) return Error("не удалось прочитать ответ сервера");
  auto key = textMember(*answer, "api_key");
  if (!key) return Error("не удалось прочитать ответ сервера");
  const std::string trimmedKey = trim(*key);
  if (trimmedKey.empty()) return Error("сервер не вернул api_key");
  return trimmedKey;
}

void runDeviceHeartbeat(std::stop_token stop, std::string_view apiURL, std::string_view apiKey,
                        std::string_view deviceID, bool insecureTLS,
                        const std::function<void(const std::string&)>& onPublicCode,
                        const std::function<void(const Error&)>& onError, const AccountOptions& options) {
  const std::string base = baseAddress(apiURL);
  const std::string key = trim(apiKey);
  const std::string device = trim(deviceID);
  // Returns without calling onError, so a missing setting produces no report.
  if (base.empty() || key.empty() || device.empty()) return;
  const std::string url = base + "/api/v1/devices/register";
  nlohmann::ordered_json body;
  body["device_id"] = device;
  // The host name and body are computed once per call, so a rename takes effect only when the
  // heartbeat is started again.
  body["name"] = deviceName();
  body["os"] = "windows";  // the service expects this text from every platform
  const std::string bodyText = dumpJSON(body);

  // Captures stop, url, key and bodyText by reference; repeat calls it synchronously within this
  // function, so they outlive every call.
  auto beat = [&]() -> Status {
    // Parsed on every tick, so a malformed address surfaces as a repeated error through onError.
    if (auto u = parseURL(url); !u) return u.error();
    auto resp = httpExchange(stop,
                             {.method = "POST",
                              .url = url,
                              .headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + key}},
                              .body = bodyText},
                             {.timeout = options.requestTimeout,
                              .insecureTLS = insecureTLS,
                              .successBodyLimit = kJSONLimit,
                              .errorBodyLimit = kLoopErrorLimit});
    if (!resp) return resp.error();
    if (!is2xx(resp->status)) return Error(format("api status %d: %s", resp->status, trim(resp->body)));
    // An undecodable or wrongly typed success body is not reported. Only a non-blank string
    // public_code reaches onPublicCode, and it is passed untrimmed.
    if (auto answer = decodeFirstValue(resp->body)) {
      auto code = textMember(*answer, "public_code");
      if (code && onPublicCode && !trimView(*code).empty()) onPublicCode(*code);
    }
    return okStatus();
  };
  repeat(stop, options.interval, beat, onError);
}

void runPolicyRefresh(std::stop_token stop, std::string_view apiURL, std::string_view apiKey,
                      std::string_view deviceID, bool insecureTLS,
                      const std::function<void(const AccountPolicy&)>& onPolicy,
                      const std::function<void(const Error&)>& onError, const AccountOptions& options) {
  const std::string base = baseAddress(apiURL);
  const std::string key = trim(apiKey);
  const std::string device = trim(deviceID);
  // Unlike the heartbeat, the device identifier is optional here; without it the URL carries no
  // query.
  if (base.empty() || key.empty()) return;
  std::string url = base + "/api/v1/policies/current";
  // Escaped so that characters such as '&' or spaces in the identifier cannot break the query.
  if (!device.empty()) url += "?device_id=" + queryEscape(device);

  auto fetch = [&]() -> Status {
    if (auto u = parseURL(url); !u) return u.error();
    auto resp = httpExchange(stop, {.method = "GET", .url = url, .headers = {{"Authorization", "Bearer " + key}}, .body = {}},
                             {.timeout = options.requestTimeout,
                              .insecureTLS = insecureTLS,
                              .successBodyLimit = kJSONLimit,
                              .errorBodyLimit = kLoopErrorLimit});
    if (!resp) return resp.error();
    // A 401 maps to a fixed text instead of echoing the body.
    if (resp->status == 401) return Error("unauthorized");
    if (!is2xx(resp->status)) return Error(format("api status %d: %s", resp->status, trim(resp->body)));
    auto answer = decodeFirstValue(resp->body);
    std::optional<AccountPolicy> policy;
    if (answer) policy = decodePolicy(*answer);
    // A missing or malformed body and a policy of the wrong shape end in the same error, and
    // onPolicy is not called for that tick.
    if (!policy) return Error("не удалось прочитать политики");
    if (onPolicy) onPolicy(*policy);
    return okStatus();
  };
  repeat(stop, options.interval, fetch, onError);
}

}  // namespace korvel::account

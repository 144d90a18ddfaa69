/*
 * Turns account API requests into responses. handleApi drops the query string, matches the path
 * against the fixed kRoutes table and then the method, answering 405 when only the path matched
 * and 404 otherwise. For routes marked as needing a key, it turns the bearer key into a user id
 * through the store before calling the handler. Handlers parse a JSON object body, check and bound
 * its fields, call the store, and answer with JSON. Store failures are logged and returned as 500,
 * while bad input returns 400.
 */
#include "api.h"

#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/strings.h"

namespace korvel::server {

using nlohmann::ordered_json;

namespace {

// Email and device_id longer than this are rejected; name and os are cut down to it.
constexpr std::size_t kMaxFieldBytes = 256;

ApiResponse json(int status, const ordered_json& body) {
  // dump(-1) writes compact JSON in ordered_json's insertion order. The replace handler
  // substitutes invalid UTF-8 instead of throwing, so a response can always be built.
  return {status, "application/json", body.dump(-1, ' ', false, ordered_json::error_handler_t::replace)};
}

ApiResponse errorResponse(int status, const std::string& message) { return json(status, {{"error", message}}); }

// The key of "Authorization: Bearer <key>", or empty.
std::string bearerKey(const std::string& header) {
  const std::string_view h = trimView(header);
  // The prefix match ignores case, so "Bearer abc" and "bearer  abc " both give "abc". Any other
  // scheme, such as "Basic x", gives an empty key.
  if (h.size() < 7 || !equalFold(h.substr(0, 7), "bearer ")) return {};
  return trim(h.substr(7));
}

// A JSON object body, or nothing when the body is not one.
std::optional<ordered_json> objectBody(const std::string& body) {
  try {
    // parse throws on malformed text, and that is caught here. Arrays and scalars are valid JSON
    // but are refused as well.
    auto j = ordered_json::parse(body);
    if (j.is_object()) return j;
  } catch (const ordered_json::exception&) {
  }
  return std::nullopt;
}

// A text member; non-text values read as empty.
std::string textField(const ordered_json& obj, const char* key) {
  auto it = obj.find(key);
  // A missing or non-string member reads as empty, so {"email": 5} fails the required-field check
  // the same way as an absent email.
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// When needsKey is set, handleApi resolves userID before calling handle; otherwise handle receives
// 0.
struct Route {
  const char* method;
  const char* path;
  bool needsKey;
  std::function<ApiResponse(Store&, Logger&, const ApiRequest&, std::int64_t userID)> handle;
};

ApiResponse login(Store& store, Logger& log, const ApiRequest& req, std::int64_t) {
  auto body = objectBody(req.body);
  if (!body) return errorResponse(400, "invalid JSON body");
  // Email is trimmed but the password is not, so surrounding spaces count as part of the password.
  const std::string email = trim(textField(*body, "email"));
  const std::string password = textField(*body, "password");
  if (email.empty() || password.empty()) return errorResponse(400, "email and password are required");
  if (email.size() > kMaxFieldBytes || password.size() > 4096) return errorResponse(400, "field too long");
  auto user = store.verifyLogin(email, password);
  if (!user) {
    // Only NotFound means the credentials did not match (401); any other store error is internal
    // (500).
    if (!user.error().is(ErrorKind::NotFound)) {
      log.error("sign-in failed", {{"remote", req.remote}, {"error", user.error()}});
      return errorResponse(500, "internal error");
    }
    log.warn("sign-in refused", {{"remote", req.remote}});
    return errorResponse(401, "invalid credentials");
  }
  // Each successful sign-in issues a key from the store and returns it as api_key.
  auto key = store.issueAPIKey(*user);
  if (!key) {
    log.error("sign-in failed", {{"remote", req.remote}, {"error", key.error()}});
    return errorResponse(500, "internal error");
  }
  log.info("signed in", {{"remote", req.remote}, {"user_id", *user}});
  return json(200, {{"api_key", *key}});
}

ApiResponse registerDevice(Store& store, Logger& log, const ApiRequest& req, std::int64_t userID) {
  auto body = objectBody(req.body);
  if (!body) return errorResponse(400, "invalid JSON body");
  const std::string deviceID = trim(textField(*body, "device_id"));
  if (deviceID.empty()) return errorResponse(400, "device_id is required");
  std::string name = textField(*body, "name");
  std::string os = textField(*body, "os");
  // An over-long device_id is refused because it identifies the device, while the descriptive name
  // and os are silently truncated.
  if (deviceID.size() > kMaxFieldBytes) return errorResponse(400, "device_id too long");
  if (name.size() > kMaxFieldBytes) name.resize(kMaxFieldBytes);
  if (os.size() > kMaxFieldBytes) os.resize(kMaxFieldBytes);
  // The store returns the device's public code, which is the only field in the reply.
  auto code = store.registerDevice(userID, deviceID, name, os);
  if (!code) {
    log.error("device registration failed", {{"remote", req.remote}, {"error", code.error()}});
    return errorResponse(500, "internal error");
  }
  log.debug("device registered", {{"user_id", userID}, {"device_id", deviceID}, {"public_code", *code}});
  return json(200, {{"public_code", *code}});
}

ApiResponse currentPolicy(Store& store, Logger& log, const ApiRequest& req, std::int64_t userID) {
  auto p = store.policy(userID);
  if (!p) {
    log.error("policy lookup failed", {{"remote", req.remote}, {"error", p.error()}});
    return errorResponse(500, "internal error");
  }
  // The four stored policy flags are returned as booleans nested under "policy".
  ordered_json policy;
  policy["require_confirmation"] = p->requireConfirmation;
  policy["allow_file_transfer"] = p->allowFileTransfer;
  policy["allow_chat"] = p->allowChat;
  policy["allow_clipboard_text"] = p->allowClipboardText;
  return json(200, {{"policy", policy}});
}

ApiResponse home(Store&, Logger&, const ApiRequest&, std::int64_t) {
  return {200, "text/plain; charset=utf-8", "korvel-server: account API under /api/v1, signalling at /ws\n"};
}

// handleApi calls the first entry whose path and method both match.
const Route kRoutes[] = {
    {"POST", "/api/v1/auth/login", false, login},
    {"POST", "/api/v1/devices/register", true, registerDevice},
    {"GET", "/api/v1/policies/current", true, currentPolicy},
    {"GET", "/", false, home},
};

}  // namespace

ApiResponse handleApi(Store& store, Logger& log, const ApiRequest& request) {
  // "/api/v1/policies/current?x=1" matches as "/api/v1/policies/current".
  const std::string path = request.target.substr(0, request.target.find('?'));
  bool pathKnown = false;
  for (const Route& route : kRoutes) {
    // pathKnown is set before the method check, so a known path with the wrong method gives 405
    // rather than 404.
    if (path != route.path) continue;
    pathKnown = true;
    if (request.method != route.method) continue;
    std::int64_t userID = 0;
    if (route.needsKey) {
      // Any failure of the key lookup, whatever its cause, answers 401.
      auto user = store.userByAPIKey(bearerKey(request.authorization));
      if (!user) return errorResponse(401, "unauthorized");
      userID = *user;
    }
    return route.handle(store, log, request, userID);
  }
  if (pathKnown) return errorResponse(405, "method not allowed");
  return errorResponse(404, "not found");
}

}  // namespace korvel::server

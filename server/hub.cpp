/*
 * Relays signalling envelopes between host and viewer connections, each known by a numeric id in
 * conns_. A connection has no role until its hello makes it a viewer, or a host that proves an API
 * key and owns a public code, recorded in hosts_. A viewer's host_prompt is rate-limited per code
 * in prompts_, queued on the host's pending list and forwarded. The host's host_allow or host_deny
 * answers the oldest queued viewer, and an allow makes that viewer active. From then on, messages
 * pass both ways between the host and its active viewer until a bye or a disconnect, which
 * closed() turns into notices to the other side. pingAll pings every connection that has a role
 * and prunes expired rate-limit entries.
 */
#include "hub.h"

#include <nlohmann/json.hpp>

#include "core/strings.h"
#include "signal/envelope.h"

namespace korvel::server {

using signalling::Envelope;

namespace {

// Upper bound, after trimming, on the code a hello may claim.
constexpr std::size_t kMaxCodeBytes = 64;

std::string envelopeText(const std::string& type, const std::string& code, const std::string& payload) {
  // If encoding fails, the peer still gets a minimal object carrying the type.
  return signalling::EncodeEnvelope(Envelope{type, code, payload}).value_or("{\"type\":\"" + type + "\"}");
}

}  // namespace

Hub::Hub(Store& store, std::shared_ptr<Logger> logger, HubOptions options, std::function<Clock::time_point()> now)
    : store_(store), log_(std::move(logger)), options_(options), now_(std::move(now)) {}

std::uint64_t Hub::open(std::shared_ptr<HubConnection> conn) {
  const std::uint64_t id = nextID_++;
  conns_[id].conn = std::move(conn);
  return id;
}

Hub::Conn* Hub::find(std::uint64_t id) {
  // Id 0 stands for "none" in the host and active fields, so it returns null without a search.
  if (id == 0) return nullptr;
  auto it = conns_.find(id);
  return it == conns_.end() ? nullptr : &it->second;
}

void Hub::sendError(Conn& c, std::string_view code, std::string_view message) {
  c.conn->send(envelopeText("error", "", signalling::MustRaw(signalling::ErrorPayload{std::string(code), std::string(message)})));
}

void Hub::sendBye(Conn& c, const std::string& code, std::string_view reason) {
  c.conn->send(envelopeText("bye", code, signalling::MustRaw(signalling::ByePayload{{"reason", std::string(reason)}})));
}

void Hub::message(std::uint64_t id, std::string_view text) {
  Conn* c = find(id);
  if (c == nullptr) return;
  // An undecodable message is dropped without a reply, and the connection stays open.
  auto env = signalling::DecodeEnvelope(text);
  if (!env) {
    log_->debug("ignored undecodable message", {{"remote", c->conn->remoteAddress()}, {"error", env.error()}});
    return;
  }
  // hello is handled whatever the role; every other type is dispatched by the role that hello set.
  if (env->Type == "hello") {
    hello(id, *c, env->Payload);
    return;
  }
  switch (c->role) {
    case Role::Host: fromHost(*c, env->Type, env->SessionID, text); break;
    case Role::Viewer: fromViewer(id, *c, env->Type, env->SessionID, text); break;
    case Role::None:
      log_->debug("ignored message before hello", {{"remote", c->conn->remoteAddress()}, {"type", env->Type}});
      break;
  }
}

void Hub::hello(std::uint64_t id, Conn& c, std::string_view payload) {
  // The role is fixed by the first accepted hello and cannot be changed later.
  if (c.role != Role::None) {
    log_->debug("ignored repeated hello", {{"remote", c.conn->remoteAddress()}});
    return;
  }
  signalling::HelloPayload hello;
  const Envelope env{"hello", "", std::string(payload)};
  if (auto st = signalling::DecodePayload(env, hello); !st) {
    sendError(c, "bad_hello", "неверное сообщение hello");
    c.conn->closeAfterSend();
    return;
  }
  const std::string code = trim(hello.SessionID);
  if (code.empty() || code.size() > kMaxCodeBytes) {
    sendError(c, "bad_hello", "в hello нет кода устройства");
    c.conn->closeAfterSend();
    return;
  }
  // A viewer needs no key; it is linked to a host only when it sends host_prompt.
  if (hello.Role == "viewer") {
    c.role = Role::Viewer;
    c.code = code;
    log_->info("viewer connected", {{"remote", c.conn->remoteAddress()}, {"code", code}});
    return;
  }
  if (hello.Role != "host") {
    sendError(c, "bad_hello", "неизвестная роль в hello");
    c.conn->closeAfterSend();
    return;
  }

  const auto key = hello.Auth.find("api_key");
  // An absent api_key is looked up as an empty key. Any lookup failure rejects the host and closes
  // the connection.
  auto user = store_.userByAPIKey(key == hello.Auth.end() ? std::string() : trim(key->second));
  if (!user) {
    log_->warn("host hello rejected", {{"remote", c.conn->remoteAddress()}, {"code", code}, {"reason", "bad api key"}});
    sendError(c, "unauthorized", "неверный api_key");
    c.conn->closeAfterSend();
    return;
  }
  const std::string deviceID = trim(hello.DeviceID);
  // A registered public code belongs to its device; anyone else claiming it
  // would receive that device's access requests and passwords.
  auto owner = store_.deviceByCode(code);
  // The code is taken if the store lookup fails, or if the code is registered to a different user
  // or device. An unregistered code is free unless a live host of another user or device holds it:
  // a device reconnecting with its own code passes, while another account gets code_in_use.
  bool taken = !owner || (owner->has_value() && ((*owner)->userID != *user || (*owner)->deviceID != deviceID));
  auto current = hosts_.find(code);
  if (!taken && current != hosts_.end()) {
    const Conn* other = find(current->second);
    taken = other != nullptr && (other->userID != *user || other->deviceID != deviceID);
  }
  if (taken) {
    log_->warn("host hello rejected", {{"remote", c.conn->remoteAddress()}, {"code", code}, {"reason", "code in use"}});
    sendError(c, "code_in_use", "код уже используется другим устройством");
    c.conn->closeAfterSend();
    return;
  }
  // The same device registering again replaces its stale connection.
  if (current != hosts_.end()) evictHost(current->second);
  c.role = Role::Host;
  c.code = code;
  c.deviceID = deviceID;
  c.userID = *user;
  hosts_[code] = id;
  log_->info("host registered", {{"remote", c.conn->remoteAddress()}, {"code", code}, {"user_id", *user}});
}

// The connection pointer is copied first because closed() erases the Conn that holds it. closed()
// also notifies the old host's viewers before the connection is closed.
void Hub::evictHost(std::uint64_t id) {
  Conn* old = find(id);
  if (old == nullptr) return;
  auto conn = old->conn;
  closed(id);
  conn->closeAfterSend();
}

// A sliding window drops attempts older than promptWindow and then refuses once promptLimit
// remain. With a limit of 3 and a 60 s window, attempts at 0, 10 and 20 s make one at 30 s fail;
// one at 61 s passes. Refused attempts are not recorded.
bool Hub::allowPrompt(const std::string& code) {
  auto& times = prompts_[code];
  const auto now = now_();
  while (!times.empty() && now - times.front() >= options_.promptWindow) times.pop_front();
  if (static_cast<int>(times.size()) >= options_.promptLimit) return false;
  times.push_back(now);
  return true;
}

void Hub::fromHost(Conn& host, const std::string& type, const std::string& sessionID,
                   std::string_view text) {
  if (type == "pong") return;  // the answer to our own ping
  // A host may speak only under its own code; anything else is dropped.
  if (sessionID != host.code) {
    log_->debug("dropped host message for another code", {{"code", host.code}, {"type", type}});
    return;
  }
  // Verdicts pair with pending viewers first in, first out. A verdict with nothing pending is
  // dropped, and one for a viewer that already left is used up without effect. An allow replaces
  // any previous active viewer without notifying it.
  if (type == "host_allow" || type == "host_deny") {
    if (host.pending.empty()) return;
    const std::uint64_t viewerID = host.pending.front();
    host.pending.pop_front();
    Conn* viewer = find(viewerID);
    if (viewer == nullptr) return;  // the viewer left before the verdict
    viewer->conn->send(std::string(text));
    if (type == "host_allow") {
      host.active = viewerID;
      log_->info("viewer admitted", {{"code", host.code}, {"remote", viewer->conn->remoteAddress()}});
    } else {
      log_->info("viewer refused", {{"code", host.code}, {"remote", viewer->conn->remoteAddress()}});
    }
    return;
  }
  // All other host messages go only to the active viewer. A bye unpairs both sides, and saidBye
  // stops closed() from sending a second bye.
  Conn* viewer = find(host.active);
  if (viewer == nullptr) return;
  viewer->conn->send(std::string(text));
  if (type == "bye") {
    host.saidBye = true;
    host.active = 0;
    viewer->host = 0;
  }
}

void Hub::fromViewer(std::uint64_t id, Conn& viewer, const std::string& type, const std::string& sessionID,
                     std::string_view text) {
  if (type == "pong") return;
  if (type == "host_prompt") {
    // The limit is checked before the host lookup, so prompts for offline or unknown codes also
    // count and are kept in prompts_.
    if (!allowPrompt(sessionID)) {
      log_->warn("prompt rate limit reached", {{"code", sessionID}, {"remote", viewer.conn->remoteAddress()}});
      sendError(viewer, "rate_limited", "слишком много попыток подключения, попробуйте позже");
      return;
    }
    auto it = hosts_.find(sessionID);
    Conn* host = it == hosts_.end() ? nullptr : find(it->second);
    if (host == nullptr) {
      sendError(viewer, "host_offline", "устройство не в сети");
      return;
    }
    // saidBye is reset because this prompt starts a new session.
    viewer.host = it->second;
    viewer.code = sessionID;
    viewer.saidBye = false;
    // A viewer that prompts twice is queued twice, and each entry takes one verdict.
    host->pending.push_back(id);
    host->conn->send(std::string(text));
    log_->info("access requested", {{"code", sessionID}, {"remote", viewer.conn->remoteAddress()}});
    return;
  }
  Conn* host = find(viewer.host);
  // Only the admitted viewer speaks to the host, and only about its code.
  if (host == nullptr || host->active != id || sessionID != host->code) return;
  host->conn->send(std::string(text));
  // After a viewer's bye, later viewer messages fail the active check until it is admitted again.
  if (type == "bye") {
    viewer.saidBye = true;
    host->active = 0;
    viewer.host = 0;
  }
}

void Hub::closed(std::uint64_t id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  Conn& c = it->second;
  if (c.role == Role::Host) {
    // The entry is removed only while it still points at this id, so a newer host that holds the
    // code keeps it.
    if (auto h = hosts_.find(c.code); h != hosts_.end() && h->second == id) hosts_.erase(h);
    // The active viewer is told the host left, unless a bye already passed between them.
    if (Conn* viewer = find(c.active); viewer != nullptr && !c.saidBye) {
      sendBye(*viewer, c.code, "host_disconnected");
      viewer->host = 0;
    }
    // Viewers still waiting for a verdict hear that the host is offline; the active viewer was
    // already handled above.
    for (std::uint64_t waiting : c.pending) {
      if (Conn* viewer = find(waiting); viewer != nullptr && waiting != c.active) {
        sendError(*viewer, "host_offline", "устройство не в сети");
        viewer->host = 0;
      }
    }
    log_->info("host left", {{"code", c.code}});
  } else if (c.role == Role::Viewer) {
    // Only the active viewer's departure reaches the host. A viewer that leaves while pending
    // stays in the host's queue until a verdict finds it gone.
    if (Conn* host = find(c.host); host != nullptr && host->active == id) {
      if (!c.saidBye) sendBye(*host, host->code, "viewer_disconnected");
      host->active = 0;
    }
  }
  // The Conn is erased last because c refers into conns_.
  conns_.erase(it);
}

void Hub::pingAll() {
  // Connections that have not completed a hello are not pinged.
  const std::string ping = envelopeText("ping", "", "");
  for (auto& [id, c] : conns_) {
    if (c.role != Role::None) c.conn->send(ping);
  }
  // Forget codes whose attempts have all aged out.
  const auto now = now_();
  // Codes whose attempts have all expired are removed, so prompts_ holds only codes with recent
  // attempts.
  for (auto it = prompts_.begin(); it != prompts_.end();) {
    while (!it->second.empty() && now - it->second.front() >= options_.promptWindow) it->second.pop_front();
    it = it->second.empty() ? prompts_.erase(it) : std::next(it);
  }
}

}  // namespace korvel::server

/*
 * Turns an AppState into the ordered JSON object the pages read, and turns a login body into an
 * AuthLoginRequest. toJson builds one nested object per section through small helpers. putText and
 * putInt leave out empty strings and zero numbers, while most booleans are always written.
 * encodeStateJson prints the result compactly with a trailing newline. decodeAuthLoginRequest
 * reads ten text fields and one optional flag, and stops at the first field that fails.
 */
#include "ui/app_state.h"

#include "ui/json_body.h"

namespace korvel {

namespace {

using ojson = nlohmann::ordered_json;

// With omitEmpty false the key is written even when the value is empty; hostJson uses this so
// "session_id" is always present.
void putText(ojson& o, const char* key, const std::string& v, bool omitEmpty) {
  if (!omitEmpty || !v.empty()) o[key] = v;
}
// Zero counts as absent, so a real zero such as an RTT of 0 ms leaves the key out.
void putInt(ojson& o, const char* key, std::int64_t v) {
  if (v != 0) o[key] = v;
}

ojson hostJson(const HostState& h) {
  ojson o = ojson::object();
  o["running"] = h.Running;
  putText(o, "session_id", h.SessionID, false);
  putText(o, "connect_password", h.ConnectPassword, true);
  o["connected"] = h.Connected;
  putText(o, "last_error", h.LastError, true);
  return o;
}

ojson metricsJson(const ViewerMetricsState& m) {
  ojson o = ojson::object();
  putText(o, "network_mode", m.NetworkMode, true);
  putInt(o, "rtt_ms", m.RTTMs);
  // Same zero-means-absent rule as putInt, applied inline so the value keeps its own type.
  if (m.PacketLossPct != 0) o["packet_loss_pct"] = m.PacketLossPct;
  putInt(o, "bitrate_kbps", m.BitrateKbps);
  putInt(o, "fps", m.FPS);
  putInt(o, "width", m.Width);
  putInt(o, "height", m.Height);
  putText(o, "codec", m.Codec, true);
  return o;
}

ojson viewerJson(const ViewerState& v) {
  ojson o = ojson::object();
  o["connected"] = v.Connected;
  // Written only when true; a false "opening" means the key is left out.
  if (v.Opening) o["opening"] = true;
  putText(o, "session_id", v.SessionID, true);
  putText(o, "last_error", v.LastError, true);
  o["metrics"] = metricsJson(v.Metrics);
  return o;
}

ojson authJson(const AuthState& a) {
  ojson o = ojson::object();
  o["logged_in"] = a.LoggedIn;
  putText(o, "email", a.Email, true);
  putText(o, "api_url", a.APIURL, true);
  return o;
}

ojson policyJson(const PolicyState& p) {
  ojson o = ojson::object();
  // "loaded" appears only when true, while the four permission flags below are always written.
  if (p.Loaded) o["loaded"] = true;
  o["require_confirmation"] = p.RequireConfirmation;
  o["allow_file_transfer"] = p.AllowFileTransfer;
  o["allow_chat"] = p.AllowChat;
  o["allow_clipboard_text"] = p.AllowClipboardText;
  return o;
}

ojson accessJson(const AccessRequestState& a) {
  ojson o = ojson::object();
  o["pending"] = a.Pending;
  putText(o, "viewer_name", a.ViewerName, true);
  putText(o, "viewer_email", a.ViewerEmail, true);
  putText(o, "viewer_os", a.ViewerOS, true);
  putText(o, "message", a.Message, true);
  return o;
}

ojson incomingJson(const IncomingFileState& f) {
  ojson o = ojson::object();
  o["pending"] = f.Pending;
  putText(o, "file_id", f.FileID, true);
  putText(o, "file_name", f.FileName, true);
  putInt(o, "file_size", f.FileSize);
  putText(o, "file_sha256", f.FileSHA256, true);
  return o;
}

}  // namespace

ojson toJson(const AppState& s) {
  ojson o = ojson::object();
  o["host"] = hostJson(s.Host);
  o["viewer"] = viewerJson(s.Viewer);
  putText(o, "toast", s.Toast, true);
  o["auth"] = authJson(s.Auth);
  // With no chat lines the "chat" key is left out entirely, rather than written as an empty array.
  if (!s.Chat.empty()) {
    ojson chat = ojson::array();
    for (const auto& line : s.Chat) {
      ojson l = ojson::object();
      l["ts_unix_ms"] = line.TSUnixMS;
      l["from"] = line.From;
      l["text"] = line.Text;
      chat.push_back(std::move(l));
    }
    o["chat"] = std::move(chat);
  }
  o["policy"] = policyJson(s.Policy);
  o["host_access"] = accessJson(s.HostAccess);
  o["host_incoming_file"] = incomingJson(s.HostIncomingFile);
  o["viewer_incoming_file"] = incomingJson(s.ViewerIncomingFile);
  return o;
}

std::string encodeStateJson(const AppState& s) {
  // Indent -1 gives single-line output; the replace handler swaps invalid UTF-8 for U+FFFD instead
  // of throwing.
  std::string text = toJson(s).dump(-1, ' ', false, ojson::error_handler_t::replace);
  text.push_back('\n');
  return text;
}

Result<AuthLoginRequest> decodeAuthLoginRequest(const nlohmann::json& body) {
  AuthLoginRequest r;
  // Each table entry pairs a JSON key with a member pointer, so one loop fills all ten string
  // fields.
  const struct {
    const char* key;
    std::string AuthLoginRequest::*field;
  } texts[] = {
      {"api_url", &AuthLoginRequest::APIURL},         {"api_key", &AuthLoginRequest::APIKey},
      {"email", &AuthLoginRequest::Email},            {"password", &AuthLoginRequest::Password},
      {"user_email", &AuthLoginRequest::UserEmail},   {"signalling_url", &AuthLoginRequest::SignallingURL},
      {"stun_url", &AuthLoginRequest::STUNURL},       {"turn_url", &AuthLoginRequest::TURNURL},
      {"turn_user", &AuthLoginRequest::TURNUser},     {"turn_pass", &AuthLoginRequest::TURNPass},
  };
  for (const auto& t : texts) {
    // The first failing field returns its error, and later fields are not read.
    if (auto st = jsonbody::readText(body, t.key, r.*t.field); !st) return st.error();
  }
  if (auto st = jsonbody::readOptionalBool(body, "insecure_tls", r.InsecureTLS); !st) return st.error();
  return r;
}

}  // namespace korvel

// The application state that the pages poll, and the records the UI decodes
// from request bodies. Plain values: a copy is made each time one is handed over.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace korvel {

struct HostState {
  bool Running = false;
  std::string SessionID;
  std::string ConnectPassword;
  bool Connected = false;
  std::string LastError;
};

struct ViewerMetricsState {
  std::string NetworkMode;
  std::int64_t RTTMs = 0;
  double PacketLossPct = 0;
  std::int64_t BitrateKbps = 0;
  std::int64_t FPS = 0;
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  std::string Codec;
};

struct ViewerState {
  bool Connected = false;
  bool Opening = false;
  std::string SessionID;
  std::string LastError;
  ViewerMetricsState Metrics;
};

struct AuthState {
  bool LoggedIn = false;
  std::string Email;
  std::string APIURL;
};

struct ChatLine {
  std::int64_t TSUnixMS = 0;
  std::string From;
  std::string Text;
};

struct PolicyState {
  bool Loaded = false;
  bool RequireConfirmation = false;
  bool AllowFileTransfer = false;
  bool AllowChat = false;
  bool AllowClipboardText = false;
};

struct AccessRequestState {
  bool Pending = false;
  std::string ViewerName;
  std::string ViewerEmail;
  std::string ViewerOS;
  std::string Message;
};

struct IncomingFileState {
  bool Pending = false;
  std::string FileID;
  std::string FileName;
  std::int64_t FileSize = 0;
  std::string FileSHA256;
};

struct AppState {
  HostState Host;
  ViewerState Viewer;
  std::string Toast;
  AuthState Auth;
  std::vector<ChatLine> Chat;
  PolicyState Policy;
  AccessRequestState HostAccess;
  IncomingFileState HostIncomingFile;
  IncomingFileState ViewerIncomingFile;
};

// Body of POST "/api/auth/login"; handed to the sign-in callback untrimmed.
struct AuthLoginRequest {
  std::string APIURL;
  std::string APIKey;
  std::string Email;
  std::string Password;
  std::string UserEmail;
  std::string SignallingURL;
  std::string STUNURL;
  std::string TURNURL;
  std::string TURNUser;
  std::string TURNPass;
  std::optional<bool> InsecureTLS;  // absent or null: no value given
};

// The JSON form served by GET "/api/state": keys in record order, empty
// optional keys left out, nested records always written.
nlohmann::ordered_json toJson(const AppState& s);
// The same as one line of text with a final line feed; invalid UTF-8 in texts
// is replaced rather than failing the whole answer.
std::string encodeStateJson(const AppState& s);

// Decodes a login body. A missing key or null leaves the field empty; a key
// with a value of the wrong JSON type is an error.
Result<AuthLoginRequest> decodeAuthLoginRequest(const nlohmann::json& body);

}  // namespace korvel

#include "rtc/ice.h"

#include <glib.h>

#include "core/format.h"
#include "core/strings.h"

namespace korvel::rtcimpl {
namespace {

std::string escapeUserInfo(const std::string& s) {
  gchar* escaped = g_uri_escape_string(s.c_str(), nullptr, FALSE);
  std::string out = escaped != nullptr ? escaped : "";
  g_free(escaped);
  return out;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

Result<std::string> webrtcbinICEURL(const std::string& rawURL, const std::string& username,
                                    const std::string& credential) {
  const std::string url = trim(rawURL);
  const auto colon = url.find(':');
  if (colon == std::string::npos) return errorf("invalid ice server url %q", rawURL);
  std::string scheme = url.substr(0, colon);
  for (char& c : scheme) c = static_cast<char>(g_ascii_tolower(c));
  std::string rest = url.substr(colon + 1);
  if (rest.rfind("//", 0) == 0) rest.erase(0, 2);
  std::string hostPart = rest.substr(0, rest.find('?'));
  if (hostPart.empty() || hostPart[0] == ':' || hostPart.find('@') != std::string::npos) {
    return errorf("invalid ice server url %q", rawURL);
  }
  if (scheme == "stun" || scheme == "stuns") {
    return "stun://" + hostPart;
  }
  if (scheme == "turn" || scheme == "turns") {
    return scheme + "://" + escapeUserInfo(username) + ":" + escapeUserInfo(credential) + "@" + rest;
  }
  return errorf("unsupported ice server url %q", rawURL);
}

Status validateCandidate(const std::string& candidate) {
  std::string line = trim(candidate);
  if (line.rfind("a=", 0) == 0) line.erase(0, 2);
  if (line.rfind("candidate:", 0) == 0) line.erase(0, 10);
  const std::vector<std::string> f = fields(line);
  if (f.size() < 8 || !allDigits(f[1]) || !allDigits(f[3]) || !allDigits(f[5]) || f[6] != "typ") {
    return errorf("invalid ice candidate %q", candidate);
  }
  return okStatus();
}

}  // namespace korvel::rtcimpl

// The configuration file: its record, where it is looked for, the built-in
// defaults, the template beside the executable, the bundle an account portal
// hands out, and the atomic save.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/logger.h"

namespace korvel {

struct HostConfig {
  std::string UIBind;               // "ui_bind"
  std::optional<bool> OpenBrowser;  // "open_browser"; absent differs from false
  int StreamDisplay = 0;            // "stream_display"
  int StreamFPS = 0;                // "stream_fps"
  int StreamQuality = 0;            // "stream_quality"
  int StreamMaxWidth = 0;           // "stream_max_width"
  std::string VideoCodec;           // "video_codec"
  std::string FFmpegPath;           // "ffmpeg_path"

  bool operator==(const HostConfig&) const = default;
};

struct ViewerConfig {
  std::string RenderBind;           // "render_bind"
  std::optional<bool> OpenBrowser;  // "open_browser"

  bool operator==(const ViewerConfig&) const = default;
};

struct AppConfig {
  std::string SignallingURL;        // "signalling_url"
  std::string APIURL;               // "api_url"
  std::string APIKey;               // "api_key"
  std::string UserEmail;            // "user_email"
  std::string DeviceID;             // "device_id"
  std::string DeviceCode;           // "device_code"
  std::string STUNURL;              // "stun_url"
  std::string TURNURL;              // "turn_url"
  std::string TURNUser;             // "turn_user"
  std::string TURNPass;             // "turn_pass"
  std::optional<bool> InsecureTLS;  // "insecure_tls"
  std::string LogLevel;             // "log_level"
  HostConfig Host;                  // "host"
  ViewerConfig Viewer;              // "viewer"

  bool operator==(const AppConfig&) const = default;
};

// Reads a configuration from JSON text. Keys match without regard to case,
// unknown keys are ignored, a later duplicate wins, null counts as absent, and
// a value of the wrong type makes the whole text unreadable. No defaults applied.
Result<AppConfig> ParseAppConfig(std::string_view json);

// The file form: every key in table order, two-space indentation, final line feed.
std::string SerializeAppConfig(const AppConfig& cfg);

// "<PROGRAMDATA>/KORVEL/config.json" and "<PROGRAMDATA>/Lumenfold/config.json"
// when PROGRAMDATA is set and not blank, then "korvel.json", "lumenfold.json".
std::vector<std::string> DefaultConfigPaths();

// Reads, parses and completes a configuration file. A missing file yields an
// error of kind NotFound.
Result<AppConfig> LoadAppConfig(const std::string& path);

struct FoundConfig {
  std::string path;  // empty when no candidate exists
  AppConfig config;
  Status status;     // the first error other than "does not exist"; stops the search
};

// The first candidate that exists. Missing files are skipped; any other error
// ends the search at that path. No candidate at all: empty path, defaults, ok.
FoundConfig LoadFirstConfig(const std::vector<std::string>& paths);

AppConfig DefaultAppConfig();

// Fills unset fields in place. A text is unset only when it is empty.
void ApplyAppConfigDefaults(AppConfig& cfg);

// Fills fields of `cfg` that are unset from `tmpl` where the template sets
// them; account, identity and relay credentials are never copied. Returns
// whether anything changed.
bool ApplyAppConfigTemplate(AppConfig& cfg, const AppConfig& tmpl);

struct ConfigTemplate {
  AppConfig config;  // defaults applied
  std::string path;
};

// The first readable, valid "config.default.json" or "korvel.json" in `dir`;
// an error of kind NotFound when neither qualifies.
Result<ConfigTemplate> LoadConfigTemplateFromDir(const std::string& dir);

// The same, in the directory of the running executable.
Result<ConfigTemplate> LoadConfigTemplateFromExeDir();

// Writes "<path>.tmp" (mode 0600) and renames it onto `path`. The directory
// must exist.
Status SaveAppConfig(const std::string& path, const AppConfig& cfg);

struct RecoveredConfig {
  std::string source;  // the template's path or "built-in defaults"
  Status status;
};

// Replaces the file at `path` by the template or the built-in defaults,
// creating its directory and keeping the old file as "<path>.bad-<UTC stamp>".
RecoveredConfig RecoverAppConfig(const std::string& path);
RecoveredConfig RecoverAppConfig(const std::string& path, const Result<ConfigTemplate>& tmpl);

// "<path>.bad-YYYYMMDD-HHMMSS" for the given UTC time.
std::string BadConfigName(const std::string& path, std::time_t utc);

// Merges "config.bundle.json" from the configuration's directory into `cfg`
// (values the configuration holds always win), saves when something changed
// and deletes the bundle unless it was unreadable JSON or the save failed.
void ImportConfigBundle(const std::string& configPath, AppConfig& cfg, Logger& log);

// Joins path elements with "/" and cleans the result ("." and "x" give "x").
std::string joinPath(const std::string& a, const std::string& b);
// The directory part of a path: "." for a bare name.
std::string dirName(const std::string& path);

}  // namespace korvel

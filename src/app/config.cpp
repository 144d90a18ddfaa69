/*
 * Reads, completes, merges and writes the JSON configuration file. ParseAppConfig maps JSON
 * members onto AppConfig through tables of Field setters that readObject applies, and
 * LoadAppConfig adds the file read and ApplyAppConfigDefaults. LoadFirstConfig walks candidate
 * paths and skips only NotFound errors. Unset values can be filled from a template beside the
 * executable (ApplyAppConfigTemplate) or from a bundle file (ImportConfigBundle), which saves only
 * when something changed. Every write goes through SaveAppConfig, which writes a temporary file
 * and renames it over the target; RecoverAppConfig renames a broken file aside before saving a
 * fresh one.
 */
#include "app/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/format.h"
#include "core/strings.h"

namespace korvel {

namespace {

using Json = nlohmann::ordered_json;

// Reported as the source by RecoverAppConfig when no template could be loaded.
constexpr const char* kBuiltInDefaults = "built-in defaults";

Error osError(std::string_view op, const std::string& path, int err) {
  // Only ENOENT maps to NotFound; LoadFirstConfig relies on that kind to skip absent candidates
  // and stop at anything else.
  return Error(format("%s %s: %s", op, path, std::strerror(err)),
               err == ENOENT ? ErrorKind::NotFound : ErrorKind::Generic);
}

Result<std::string> readWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return osError("open", path, errno);
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close(), which may overwrite it.
      const int err = errno;
      ::close(fd);
      return osError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

const char* jsonKind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    // Booleans are tested before numbers, so true reads as "bool" in the error text, not as a
    // number.
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    // The library keeps non-negative integers as unsigned and negative ones as signed, so both
    // count as "integer".
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "number";
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    default: return "null";
  }
}

Error typeError(const std::string& key, const char* want, const Json& got) {
  // `key` is the dotted path built by readObject, such as "host.stream_fps", not the spelling the
  // document used.
  return Error(format("json: cannot read %s value into config field %q of type %s", jsonKind(got), key, want));
}

// One field of a JSON object: how to store a present, non-null value.
struct Field {
  const char* key;
  // Receives only present, non-null values, because readObject skips nulls first; a type mismatch
  // returns an error instead of storing.
  std::function<Status(const Json&, const std::string& where)> set;
};

Field textField(const char* key, std::string& dst) {
  // The lambda keeps a reference to `dst`, so the target config must outlive the Field table; each
  // reader builds its table and uses it within one call.
  return {key, [&dst](const Json& v, const std::string& where) -> Status {
            if (!v.is_string()) return typeError(where, "string", v);
            dst = v.get<std::string>();
            return {};
          }};
}

Field boolField(const char* key, std::optional<bool>& dst) {
  return {key, [&dst](const Json& v, const std::string& where) -> Status {
            if (!v.is_boolean()) return typeError(where, "bool", v);
            dst = v.get<bool>();
            return {};
          }};
}

Field intField(const char* key, int& dst) {
  return {key, [&dst](const Json& v, const std::string& where) -> Status {
            // Unsigned is checked first because non-negative JSON integers arrive as unsigned;
            // 3000000000 exceeds INT_MAX and is rejected here instead of wrapping.
            if (v.is_number_unsigned()) {
              const auto u = v.get<std::uint64_t>();
              if (u > static_cast<std::uint64_t>(INT_MAX)) return Error(format("json: value of config field %q out of range", where));
              dst = static_cast<int>(u);
              return {};
            }
            // A float such as 1.5 fails here with "cannot read number value ... of type int", even
            // when it has no fraction.
            if (!v.is_number_integer()) return typeError(where, "int", v);
            const auto i = v.get<std::int64_t>();
            // Negative values come as int64; -5 passes, and anything below INT_MIN is out of
            // range.
            if (i < INT_MIN || i > INT_MAX) return Error(format("json: value of config field %q out of range", where));
            dst = static_cast<int>(i);
            return {};
          }};
}

// Applies the members of `obj` in document order, so that the last of
// several keys differing only in case wins.
Status readObject(const Json& obj, const std::string& prefix, const std::vector<Field>& fields) {
  for (const auto& [key, value] : obj.items()) {
    // A null member leaves the field untouched, so "host": null keeps the Host defaults of a fresh
    // AppConfig.
    if (value.is_null()) continue;
    for (const auto& f : fields) {
      // Keys match without regard to case, so "API_KEY" sets APIKey; a key with no matching field
      // is skipped silently.
      if (!equalFold(key, f.key)) continue;
      Status st = f.set(value, prefix + f.key);
      // The first failing field aborts the whole read, so a partly filled config is never
      // returned.
      if (!st) return st;
      // Stops at the first matching field; the table holds no two names that differ only in case.
      break;
    }
  }
  return {};
}

Status readHost(const Json& v, HostConfig& h) {
  // `v` is never null here, because readObject already skips nulls.
  if (!v.is_object()) return typeError("host", "object", v);
  return readObject(v, "host.",
                    {textField("ui_bind", h.UIBind), boolField("open_browser", h.OpenBrowser),
                     intField("stream_display", h.StreamDisplay), intField("stream_fps", h.StreamFPS),
                     intField("stream_quality", h.StreamQuality), intField("stream_max_width", h.StreamMaxWidth),
                     textField("video_codec", h.VideoCodec), textField("ffmpeg_path", h.FFmpegPath)});
}

Status readViewer(const Json& v, ViewerConfig& vc) {
  if (!v.is_object()) return typeError("viewer", "object", v);
  return readObject(v, "viewer.", {textField("render_bind", vc.RenderBind), boolField("open_browser", vc.OpenBrowser)});
}

Status removeIfExists(const std::string& path) {
  // An absent file counts as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return osError("remove", path, errno);
  return {};
}

Status writeAllFd(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    // write() may accept fewer bytes than asked, so the loop resumes at the byte offset `done`
    // until everything is written.
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(std::strerror(errno));
    done += static_cast<size_t>(n);
  }
  return {};
}

// Creates `dir` and its missing parents with `mode`; existing directories
// keep their permissions.
Status mkdirAll(const std::string& dir, mode_t mode) {
  // Something that exists but is not a directory ends the call with ENOTDIR, not by trying mkdir.
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return osError("mkdir", dir, ENOTDIR);
  }
  const std::string parent = dirName(dir);
  // Recursion stops at "." and "/", which dirName returns for a bare name and for the root;
  // `parent != dir` also guards against looping on a path that cleans to itself.
  if (parent != dir && parent != "." && parent != "/") {
    Status st2 = mkdirAll(parent, mode);
    if (!st2) return st2;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    const int err = errno;
    // EEXIST is accepted when a directory appeared in the meantime, such as one made by another
    // process between the stat and the mkdir.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return osError("mkdir", dir, err);
  }
  return {};
}

std::string cleanPath(const std::string& p) {
  // An empty path means the current directory.
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string> parts;
  for (const auto& seg : split(p, '/')) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // ".." removes the previous element; above the root it is dropped, and in a relative path it
      // is kept, so "a/../../b" gives "../b" and "/../x" gives "/x".
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back("..");
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // Paths that clean to nothing, such as "./", become ".".
  return out.empty() ? "." : out;
}

}  // namespace

std::string joinPath(const std::string& a, const std::string& b) {
  // Only an empty `b` leaves the result empty; otherwise an empty `a` adds nothing, so ("",
  // "x/./y") gives "x/y".
  if (a.empty()) return b.empty() ? "" : cleanPath(b);
  if (b.empty()) return cleanPath(a);
  return cleanPath(a + "/" + b);
}

std::string dirName(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // The trailing slash is kept before cleaning so that "/x" gives "/" rather than ".";
  // "dir/config.json" gives "dir" and "config.json" gives ".".
  return cleanPath(path.substr(0, slash + 1));
}

Result<AppConfig> ParseAppConfig(std::string_view text) {
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const Json::exception& e) {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, ..." reads
    // better without the library's tag.
    if (const size_t close = what.find("] "); what.rfind("[json.exception.", 0) == 0 && close != std::string::npos) {
      what.erase(0, close + 2);
    }
    // The reader quotes the text it stopped at, which may be part of an API
    // key or a password; the line and column are enough to find the fault.
    if (const size_t lastRead = what.find("; last read:"); lastRead != std::string::npos) what.resize(lastRead);
    return Error("invalid JSON: " + what);
  }
  AppConfig cfg;
  // A document that is just null yields an empty config without defaults.
  if (doc.is_null()) return cfg;
  if (!doc.is_object()) return Error(format("json: cannot read %s value into the configuration object", jsonKind(doc)));
  Status st = readObject(doc, "",
                         {textField("signalling_url", cfg.SignallingURL), textField("api_url", cfg.APIURL),
                          textField("api_key", cfg.APIKey), textField("user_email", cfg.UserEmail),
                          textField("device_id", cfg.DeviceID), textField("device_code", cfg.DeviceCode),
                          textField("stun_url", cfg.STUNURL), textField("turn_url", cfg.TURNURL),
                          textField("turn_user", cfg.TURNUser), textField("turn_pass", cfg.TURNPass),
                          boolField("insecure_tls", cfg.InsecureTLS), textField("log_level", cfg.LogLevel),
                          {"host", [&cfg](const Json& v, const std::string&) { return readHost(v, cfg.Host); }},
                          {"viewer", [&cfg](const Json& v, const std::string&) { return readViewer(v, cfg.Viewer); }}});
  if (!st) return st.error();
  return cfg;
}

std::string SerializeAppConfig(const AppConfig& c) {
  // ordered_json keeps insertion order, so the file lists keys in the order they are assigned
  // below.
  Json host = Json::object();
  host["ui_bind"] = c.Host.UIBind;
  // An unset OpenBrowser is written as true, which matches what ApplyAppConfigDefaults would fill
  // in.
  host["open_browser"] = c.Host.OpenBrowser.value_or(true);
  host["stream_display"] = c.Host.StreamDisplay;
  host["stream_fps"] = c.Host.StreamFPS;
  host["stream_quality"] = c.Host.StreamQuality;
  host["stream_max_width"] = c.Host.StreamMaxWidth;
  host["video_codec"] = c.Host.VideoCodec;
  host["ffmpeg_path"] = c.Host.FFmpegPath;
  Json viewer = Json::object();
  viewer["render_bind"] = c.Viewer.RenderBind;
  viewer["open_browser"] = c.Viewer.OpenBrowser.value_or(true);
  Json doc = Json::object();
  doc["signalling_url"] = c.SignallingURL;
  doc["api_url"] = c.APIURL;
  doc["api_key"] = c.APIKey;
  doc["user_email"] = c.UserEmail;
  doc["device_id"] = c.DeviceID;
  doc["device_code"] = c.DeviceCode;
  doc["stun_url"] = c.STUNURL;
  doc["turn_url"] = c.TURNURL;
  doc["turn_user"] = c.TURNUser;
  doc["turn_pass"] = c.TURNPass;
  // An unset InsecureTLS is written as false, so a saved file always carries an explicit value.
  doc["insecure_tls"] = c.InsecureTLS.value_or(false);
  doc["log_level"] = c.LogLevel;
  doc["host"] = std::move(host);
  doc["viewer"] = std::move(viewer);
  // Texts that are not valid UTF-8 are written with U+FFFD rather than
  // failing the whole save.
  return doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::vector<std::string> DefaultConfigPaths() {
  std::vector<std::string> out;
  const char* pd = std::getenv("PROGRAMDATA");
  // A PROGRAMDATA of only blanks is treated as unset, so only the two relative names remain.
  const std::string base = trim(pd != nullptr ? pd : "");
  if (!base.empty()) {
    out.push_back(joinPath(joinPath(base, "KORVEL"), "config.json"));
    out.push_back(joinPath(joinPath(base, "Lumenfold"), "config.json"));
  }
  // Relative names are resolved against the process's current directory when opened.
  out.push_back("korvel.json");
  out.push_back("lumenfold.json");
  return out;
}

Result<AppConfig> LoadAppConfig(const std::string& path) {
  auto text = readWholeFile(path);
  // The read error is returned unwrapped, so a missing file keeps ErrorKind::NotFound for
  // LoadFirstConfig.
  if (!text) return text.error();
  auto cfg = ParseAppConfig(*text);
  if (!cfg) return errorf("parse %s: %w", path, cfg.error());
  ApplyAppConfigDefaults(*cfg);
  return cfg;
}

FoundConfig LoadFirstConfig(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    auto cfg = LoadAppConfig(path);
    if (cfg) return {path, std::move(*cfg), {}};
    // Only a missing file moves on to the next candidate.
    if (cfg.error().kind() == ErrorKind::NotFound) continue;
    // A file that exists but cannot be read or parsed ends the search, reporting its path with an
    // empty config and the error.
    return {path, AppConfig{}, cfg.error()};
  }
  // An empty path tells the caller that no candidate existed; the configuration is then the
  // built-in defaults.
  return {"", DefaultAppConfig(), {}};
}

AppConfig DefaultAppConfig() {
  AppConfig c;
  c.InsecureTLS = false;
  c.LogLevel = "info";
  c.Host.UIBind = "127.0.0.1:17881";
  c.Host.OpenBrowser = true;
  // Display 0 is kept as a valid index, which is why ApplyAppConfigDefaults never fills
  // StreamDisplay.
  c.Host.StreamDisplay = 0;
  c.Host.StreamFPS = 15;
  c.Host.StreamQuality = 88;
  c.Host.StreamMaxWidth = 2560;
  c.Host.VideoCodec = "vp8";
  c.Viewer.RenderBind = "127.0.0.1:17880";
  c.Viewer.OpenBrowser = true;
  return c;
}

void ApplyAppConfigDefaults(AppConfig& c) {
  if (c.LogLevel.empty()) c.LogLevel = "info";
  // The optional is set to an explicit false only when it is absent; a false from the file is
  // kept.
  if (!c.InsecureTLS) c.InsecureTLS = false;
  if (c.Host.UIBind.empty()) c.Host.UIBind = "127.0.0.1:17881";
  // An explicit false from the file is kept; only an absent value becomes true.
  if (!c.Host.OpenBrowser) c.Host.OpenBrowser = true;
  // Zero and negative values count as unset, so a stream_fps of -3 becomes 15.
  if (c.Host.StreamFPS < 1) c.Host.StreamFPS = 15;
  if (c.Host.StreamQuality < 1) c.Host.StreamQuality = 88;
  if (c.Host.StreamMaxWidth < 1) c.Host.StreamMaxWidth = 2560;
  // The codec is normalised before the check, so " VP8 " becomes "vp8"; any value other than "vp8"
  // or "jpeg", empty included, falls back to "vp8".
  c.Host.VideoCodec = toLower(trim(c.Host.VideoCodec));
  if (c.Host.VideoCodec != "vp8" && c.Host.VideoCodec != "jpeg") c.Host.VideoCodec = "vp8";
  c.Host.FFmpegPath = trim(c.Host.FFmpegPath);
  if (c.Viewer.RenderBind.empty()) c.Viewer.RenderBind = "127.0.0.1:17880";
  if (!c.Viewer.OpenBrowser) c.Viewer.OpenBrowser = true;
}

bool ApplyAppConfigTemplate(AppConfig& c, const AppConfig& t) {
  bool changed = false;
  const auto text = [&](std::string& dst, const std::string& src, bool trimmed) {
    // A field that holds only blanks counts as unset, and a blank template value is never copied.
    if (trim(dst).empty() && !trim(src).empty()) {
      dst = trimmed ? trim(src) : src;
      changed = true;
    }
  };
  const auto flag = [&](std::optional<bool>& dst, const std::optional<bool>& src) {
    if (!dst && src) {
      dst = src;
      changed = true;
    }
  };
  const auto number = [&](int& dst, int src) {
    // Zero marks a number as unset, so a template can overwrite a StreamDisplay of 0 with its own
    // display index.
    if (dst == 0 && src != 0) {
      dst = src;
      changed = true;
    }
  };
  // API key, e-mail, device identity, TURN URL and TURN credentials are not in this list, so a
  // template never supplies them.
  text(c.SignallingURL, t.SignallingURL, false);
  text(c.APIURL, t.APIURL, false);
  text(c.STUNURL, t.STUNURL, false);
  text(c.LogLevel, t.LogLevel, false);
  text(c.Host.UIBind, t.Host.UIBind, false);
  text(c.Viewer.RenderBind, t.Viewer.RenderBind, false);
  // Only these two texts are stored trimmed; the others are copied exactly as the template holds
  // them.
  text(c.Host.VideoCodec, t.Host.VideoCodec, true);
  text(c.Host.FFmpegPath, t.Host.FFmpegPath, true);
  flag(c.InsecureTLS, t.InsecureTLS);
  flag(c.Host.OpenBrowser, t.Host.OpenBrowser);
  flag(c.Viewer.OpenBrowser, t.Viewer.OpenBrowser);
  number(c.Host.StreamDisplay, t.Host.StreamDisplay);
  number(c.Host.StreamFPS, t.Host.StreamFPS);
  number(c.Host.StreamQuality, t.Host.StreamQuality);
  number(c.Host.StreamMaxWidth, t.Host.StreamMaxWidth);
  return changed;
}

Result<ConfigTemplate> LoadConfigTemplateFromDir(const std::string& dir) {
  for (const char* name : {"config.default.json", "korvel.json"}) {
    const std::string path = joinPath(dir, name);
    // Any failure, not only a missing file, moves on to the next name, so an invalid
    // config.default.json lets korvel.json be tried.
    if (auto cfg = LoadAppConfig(path)) return ConfigTemplate{std::move(*cfg), path};
  }
  // The error always names config.default.json with kind NotFound, even when a file existed but
  // could not be parsed.
  return Error(format("open %s: %s", joinPath(dir, "config.default.json"), std::strerror(ENOENT)), ErrorKind::NotFound);
}

Result<ConfigTemplate> LoadConfigTemplateFromExeDir() {
  std::string exe(PATH_MAX, '\0');
  // readlink does not add a terminating NUL, so the string is cut to the `n` bytes returned.
  const ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size());
  if (n < 0) return osError("readlink", "/proc/self/exe", errno);
  exe.resize(static_cast<size_t>(n));
  // Templates are looked for in the executable's directory, not in the current directory.
  return LoadConfigTemplateFromDir(dirName(exe));
}

Status SaveAppConfig(const std::string& path, const AppConfig& cfg) {
  const std::string data = SerializeAppConfig(cfg);
  const std::string tmp = path + ".tmp";
  // O_TRUNC clears any leftover content from an earlier run, and mode 0600 applies only when the
  // file is newly created.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return osError("open", tmp, errno);
  // A .tmp left behind by an earlier run may carry wider permissions; the
  // file holds the API key and the TURN password.
  Status st = ::fchmod(fd, 0600) == 0 ? Status{} : Status(Error(std::strerror(errno)));
  if (st) st = writeAllFd(fd, data);
  // The data is flushed to disk before the rename, so the target name never points at a file whose
  // content was not yet written.
  if (st && ::fsync(fd) != 0) st = Error(std::strerror(errno));
  // close() runs even after an earlier failure; only the first error is kept.
  if (::close(fd) != 0 && st) st = Error(std::strerror(errno));
  if (!st) {
    ::unlink(tmp.c_str());
    return errorf("write %s: %w", tmp, st.error());
  }
  // rename() replaces `path` in one step, so readers see either the old file or the new one.
  if (::rename(tmp.c_str(), path.c_str()) == 0) return {};
  // Some file systems refuse to rename onto an existing file; remove()
  // also takes an empty directory out of the way.
  ::remove(path.c_str());
  if (::rename(tmp.c_str(), path.c_str()) == 0) return {};
  const int err = errno;
  ::unlink(tmp.c_str());
  return Error(format("rename %s %s: %s", tmp, path, std::strerror(err)));
}

std::string BadConfigName(const std::string& path, std::time_t utc) {
  std::tm tm{};
  gmtime_r(&utc, &tm);
  char stamp[32];
  // The stamp has 15 characters, well within the 32-byte buffer; gmtime_r makes it independent of
  // the local time zone.
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  return format("%s.bad-%s", path, stamp);
}

RecoveredConfig RecoverAppConfig(const std::string& path) {
  const std::string p = trim(path);
  // Checks the path before the template is searched for on disk.
  if (p.empty()) return {"", Error("empty config path")};
  return RecoverAppConfig(p, LoadConfigTemplateFromExeDir());
}

RecoveredConfig RecoverAppConfig(const std::string& path, const Result<ConfigTemplate>& tmpl) {
  const std::string p = trim(path);
  if (p.empty()) return {"", Error("empty config path")};
  // A failed template load falls back to the built-in defaults; `source` tells the caller which of
  // the two was used.
  const AppConfig fresh = tmpl ? tmpl->config : DefaultAppConfig();
  const std::string source = tmpl ? tmpl->path : kBuiltInDefaults;
  const std::string dir = dirName(p);
  if (!trim(dir).empty()) {
    if (Status st = mkdirAll(dir, 0755); !st) return {source, st};
  }
  struct stat st {};
  // lstat also sees a dangling symlink, so one at `path` is renamed aside too; the rename result
  // is ignored and the save goes ahead either way.
  if (::lstat(p.c_str(), &st) == 0) {
    (void)::rename(p.c_str(), BadConfigName(p, std::time(nullptr)).c_str());
  }
  // The template config already had defaults applied when it was loaded, so it is saved as it
  // stands.
  return {source, SaveAppConfig(p, fresh)};
}

void ImportConfigBundle(const std::string& configPath, AppConfig& cfg, Logger& log) {
  const std::string bundlePath = joinPath(dirName(configPath), "config.bundle.json");
  auto text = readWholeFile(bundlePath);
  // A missing or unreadable bundle is ignored without a log entry and left in place.
  if (!text) return;
  auto bundle = ParseAppConfig(*text);
  if (!bundle) {
    // Unparsable JSON is logged and the bundle is kept.
    log.warn("failed to parse bundle config", {{"error", bundle.error()}, {"bundle", bundlePath}});
    return;
  }
  // Defaults are applied, so the bundle's LogLevel is at least "info" and its InsecureTLS always
  // holds a value.
  ApplyAppConfigDefaults(*bundle);
  bool changed = false;
  const auto take = [&](std::string& dst, const std::string& src) {
    // Values already in the configuration always win; a bundle value is taken trimmed, and only
    // when the configuration's field is blank.
    if (trim(dst).empty() && !trim(src).empty()) {
      dst = trim(src);
      changed = true;
    }
  };
  take(cfg.APIKey, bundle->APIKey);
  take(cfg.UserEmail, bundle->UserEmail);
  take(cfg.APIURL, bundle->APIURL);
  take(cfg.SignallingURL, bundle->SignallingURL);
  take(cfg.STUNURL, bundle->STUNURL);
  take(cfg.TURNURL, bundle->TURNURL);
  take(cfg.TURNUser, bundle->TURNUser);
  take(cfg.TURNPass, bundle->TURNPass);
  take(cfg.LogLevel, bundle->LogLevel);
  // Because the bundle's InsecureTLS was defaulted, an unset configuration value takes it even
  // when it is false.
  if (!cfg.InsecureTLS && bundle->InsecureTLS) {
    cfg.InsecureTLS = bundle->InsecureTLS;
    changed = true;
  }
  if (changed) {
    if (Status st = SaveAppConfig(configPath, cfg); !st) {
      // A failed save keeps the bundle, so the import is tried again on the next start.
      log.warn("failed to apply bundle config", {{"error", st.error()}, {"path", configPath}});
      return;
    }
    (void)removeIfExists(bundlePath);
    log.info("applied bundle config", {{"path", configPath}});
    return;
  }
  (void)removeIfExists(bundlePath);
}

}  // namespace korvel

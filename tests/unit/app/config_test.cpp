/*
 * Tests for the configuration module: the candidate path list built from PROGRAMDATA, path
 * helpers, strict JSON parsing into AppConfig, default filling, template merging, saving through a
 * temporary file, first-candidate loading, and recovery that moves a broken file aside. Most tests
 * are table-driven. Each Case row names itself through SCOPED_TRACE, prepares a record, an
 * environment variable or a TempDir inside the loop body, calls one function and checks the result
 * with a lambda. Helpers from support.h create and read the files these cases need.
 */
#include "app/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "support.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// Returns only the permission bits, because the 0777 mask drops the file-type bits; a failed stat
// gives 0, so a missing file fails the 0600 comparison instead of aborting the test.
mode_t fileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// The list always ends with the two bare file names. A non-blank PROGRAMDATA adds two per-program
// config.json paths in front, and the cases expect that value trimmed and cleaned: " /data "
// becomes /data, "/data//x/" becomes /data/x and "./rel" becomes rel. Unset and whitespace-only
// values give the same short list.
TEST(ConfigPaths, DependOnProgramData) {
  struct Case {
    const char* programData;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {nullptr, {"korvel.json", "lumenfold.json"}},
      {"   ", {"korvel.json", "lumenfold.json"}},
      {" /data ", {"/data/KORVEL/config.json", "/data/Lumenfold/config.json", "korvel.json", "lumenfold.json"}},
      {"/data//x/", {"/data/x/KORVEL/config.json", "/data/x/Lumenfold/config.json", "korvel.json", "lumenfold.json"}},
      {"./rel", {"rel/KORVEL/config.json", "rel/Lumenfold/config.json", "korvel.json", "lumenfold.json"}},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env("PROGRAMDATA", c.programData);
    // The streamed label names the PROGRAMDATA value that failed, with (unset) for the null row.
    EXPECT_EQ(DefaultConfigPaths(), c.want) << (c.programData ? c.programData : "(unset)");
  }
}

// Both helpers clean their results lexically: a leading "." disappears, a trailing slash is not
// doubled, a/../b collapses to b, and doubled slashes shrink. dirName of a bare name is "." and of
// a root-level file is "/".
TEST(ConfigPaths, JoinAndDirClean) {
  EXPECT_EQ(joinPath(".", "config.bundle.json"), "config.bundle.json");
  EXPECT_EQ(joinPath("/a/b/", "c"), "/a/b/c");
  EXPECT_EQ(joinPath("a/../b", "c"), "b/c");
  EXPECT_EQ(dirName("korvel.json"), ".");
  EXPECT_EQ(dirName("/etc/korvel/config.json"), "/etc/korvel");
  EXPECT_EQ(dirName("/config.json"), "/");
  EXPECT_EQ(dirName("a//b/c.json"), "a/b");
}

// Parsing is strict about value types but loose about key spelling. Keys match regardless of case,
// the last spelling of a repeated key wins, unknown keys at any depth are skipped, and JSON null
// leaves a field absent. Any type mismatch, fraction or out-of-range integer, non-object document
// or malformed text fails the whole parse, even after good keys.
TEST(ConfigParse, StrictTypesAndLooseKeys) {
  struct Case {
    const char* name;
    const char* json;
    bool ok;
    std::function<void(const AppConfig&)> check;
  };
  const Case cases[] = {
      {"keys match without case", R"({"API_KEY":"k","Host":{"Stream_FPS":30},"VIEWER":{"Render_Bind":"r"}})", true,
       [](const AppConfig& c) {
         EXPECT_EQ(c.APIKey, "k");
         EXPECT_EQ(c.Host.StreamFPS, 30);
         EXPECT_EQ(c.Viewer.RenderBind, "r");
       }},
      {"last duplicate wins", R"({"api_key":"a","Api_Key":"b","api_key":"c","API_KEY":"d"})", true,
       [](const AppConfig& c) { EXPECT_EQ(c.APIKey, "d"); }},
      {"unknown keys ignored", R"({"extra":{"x":[1,2]},"host":{"other":true,"stream_quality":50}})", true,
       [](const AppConfig& c) { EXPECT_EQ(c.Host.StreamQuality, 50); }},
      {"null is absent", R"({"insecure_tls":null,"host":{"open_browser":null},"api_key":null,"viewer":null})", true,
       [](const AppConfig& c) {
         EXPECT_FALSE(c.InsecureTLS.has_value());
         EXPECT_FALSE(c.Host.OpenBrowser.has_value());
         EXPECT_EQ(c.APIKey, "");
       }},
      {"false differs from absent", R"({"insecure_tls":false,"viewer":{"open_browser":false}})", true,
       [](const AppConfig& c) {
         // InsecureTLS and OpenBrowser are optional, so an explicit false survives parsing and
         // stays distinct from a missing key; the template test depends on that difference.
         EXPECT_EQ(c.InsecureTLS, std::optional<bool>(false));
         EXPECT_EQ(c.Viewer.OpenBrowser, std::optional<bool>(false));
         EXPECT_FALSE(c.Host.OpenBrowser.has_value());
       }},
      {"negative display", R"({"host":{"stream_display":-1}})", true,
       [](const AppConfig& c) { EXPECT_EQ(c.Host.StreamDisplay, -1); }},
      {"empty object", "{}", true, [](const AppConfig& c) { EXPECT_EQ(c, AppConfig{}); }},
      {"number for text", R"({"api_key":5})", false, nullptr},
      {"text for integer", R"({"host":{"stream_fps":"15"}})", false, nullptr},
      {"fraction for integer", R"({"host":{"stream_fps":15.5}})", false, nullptr},
      {"integer out of range", R"({"host":{"stream_fps":99999999999}})", false, nullptr},
      {"text for boolean", R"({"insecure_tls":"true"})", false, nullptr},
      {"number for boolean", R"({"viewer":{"open_browser":1}})", false, nullptr},
      {"array for object", R"({"host":[]})", false, nullptr},
      {"wrong type after good keys", R"({"api_key":"kept?","turn_pass":true})", false, nullptr},
      {"array document", "[]", false, nullptr},
      {"empty document", "", false, nullptr},
      {"truncated", R"({"api_key":"x")", false, nullptr},
      {"trailing garbage", R"({} x)", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = ParseAppConfig(c.json);
    // ASSERT ends the case before a failed result could be dereferenced, and the error text is
    // printed only when parsing failed.
    ASSERT_EQ(cfg.ok(), c.ok) << (cfg.ok() ? "" : cfg.error().text());
    // Failing rows carry a null check, and the c.ok guard keeps *cfg from being read on an error
    // result.
    if (c.ok && c.check) c.check(*cfg);
  }
}

// The marker word sits inside an unterminated string, before a missing comma, or as a bare token.
// Each error must give a line and column yet never echo document text, so a value such as a key
// stays out of the message.
TEST(ConfigParse, ErrorsNeverQuoteTheFile) {
  for (const char* json : {R"({"api_key":"secret-value)", R"({"turn_pass":"secret-value" "x":1})",
                           R"({"api_key":secret-value})"}) {
    auto cfg = ParseAppConfig(json);
    ASSERT_FALSE(cfg) << json;
    EXPECT_NE(cfg.error().text().find("line 1, column"), std::string::npos) << cfg.error().text();
    EXPECT_EQ(cfg.error().text().find("secret"), std::string::npos) << cfg.error().text();
  }
}

// Only unset fields are filled: empty strings, absent booleans and non-positive stream rate,
// quality and width. Per the cases, the codec is trimmed and lower-cased and anything other than
// vp8 or jpeg becomes vp8; whitespace-only texts count as set; the ffmpeg path is trimmed.
TEST(ConfigDefaults, FillOnlyUnsetFields) {
  struct Case {
    const char* name;
    std::function<void(AppConfig&)> setup;
    std::function<void(const AppConfig&)> check;
  };
  const Case cases[] = {
      {"empty record gets the built-in defaults", [](AppConfig&) {},
       [](const AppConfig& c) { EXPECT_EQ(c, DefaultAppConfig()); }},
      {"codec upper case with space", [](AppConfig& c) { c.Host.VideoCodec = "VP8 "; },
       [](const AppConfig& c) { EXPECT_EQ(c.Host.VideoCodec, "vp8"); }},
      {"codec JPEG", [](AppConfig& c) { c.Host.VideoCodec = " JPEG"; },
       [](const AppConfig& c) { EXPECT_EQ(c.Host.VideoCodec, "jpeg"); }},
      {"unknown codec", [](AppConfig& c) { c.Host.VideoCodec = "h264"; },
       [](const AppConfig& c) { EXPECT_EQ(c.Host.VideoCodec, "vp8"); }},
      {"non-positive stream values", [](AppConfig& c) {
         c.Host.StreamFPS = -3;
         c.Host.StreamQuality = 0;
         c.Host.StreamMaxWidth = -1;
         c.Host.StreamDisplay = -1;
       },
       [](const AppConfig& c) {
         // The replacements here are the built-in values: 15 fps, quality 88 and width 2560.
         EXPECT_EQ(c.Host.StreamFPS, 15);
         EXPECT_EQ(c.Host.StreamQuality, 88);
         EXPECT_EQ(c.Host.StreamMaxWidth, 2560);
         // StreamDisplay -1 is kept, so a negative display index is not treated as unset, unlike
         // the other three stream numbers.
         EXPECT_EQ(c.Host.StreamDisplay, -1);
       }},
      {"set values stay", [](AppConfig& c) {
         c.Host.StreamFPS = 30;
         c.Host.UIBind = "0.0.0.0:1";
         c.Viewer.OpenBrowser = false;
         c.InsecureTLS = true;
       },
       [](const AppConfig& c) {
         EXPECT_EQ(c.Host.StreamFPS, 30);
         EXPECT_EQ(c.Host.UIBind, "0.0.0.0:1");
         EXPECT_EQ(c.Viewer.OpenBrowser, std::optional<bool>(false));
         EXPECT_EQ(c.InsecureTLS, std::optional<bool>(true));
         // Host.OpenBrowser was left absent in setup and comes out true, while the explicit false
         // on the viewer is kept.
         EXPECT_EQ(c.Host.OpenBrowser, std::optional<bool>(true));
       }},
      {"blank texts are set", [](AppConfig& c) {
         c.LogLevel = "   ";
         c.Viewer.RenderBind = " ";
       },
       [](const AppConfig& c) {
         EXPECT_EQ(c.LogLevel, "   ");
         EXPECT_EQ(c.Viewer.RenderBind, " ");
       }},
      {"ffmpeg path trimmed", [](AppConfig& c) { c.Host.FFmpegPath = "  /usr/bin/ffmpeg\t"; },
       [](const AppConfig& c) { EXPECT_EQ(c.Host.FFmpegPath, "/usr/bin/ffmpeg"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppConfig cfg;
    c.setup(cfg);
    ApplyAppConfigDefaults(cfg);
    c.check(cfg);
  }
}

// The template has every field set, credentials and device identity included, so each case shows
// what ApplyAppConfigTemplate copies: blank addresses, the ffmpeg path, the display index, an
// empty codec and absent booleans. The API key, user email, device fields and TURN settings are
// never copied. The return value says whether anything changed.
TEST(ConfigTemplate, FillsOnlyUnsetFieldsAndNeverSecrets) {
  AppConfig tmpl = DefaultAppConfig();
  tmpl.SignallingURL = " wss://sig.example/ws ";
  tmpl.APIURL = "https://api.example";
  tmpl.STUNURL = "stun:stun.example:3478";
  tmpl.APIKey = "template-key";
  tmpl.UserEmail = "t@example.com";
  tmpl.DeviceID = "11111111-1111-4111-8111-111111111111";
  tmpl.DeviceCode = "999999999";
  tmpl.TURNURL = "turn:relay";
  tmpl.TURNUser = "u";
  tmpl.TURNPass = "p";
  tmpl.Host.FFmpegPath = " /opt/ffmpeg ";
  tmpl.Host.VideoCodec = " jpeg ";
  // The target starts from DefaultAppConfig, and the first case expects this 1 to be copied, so
  // the default display value counts as unset for templating.
  tmpl.Host.StreamDisplay = 1;

  struct Case {
    const char* name;
    std::function<void(AppConfig&)> setup;
    bool changed;
    std::function<void(const AppConfig&)> check;
  };
  const Case cases[] = {
      {"loaded file takes addresses, ffmpeg and display", [](AppConfig&) {}, true,
       [](const AppConfig& c) {
         EXPECT_EQ(c.SignallingURL, " wss://sig.example/ws ");  // copied unchanged
         EXPECT_EQ(c.APIURL, "https://api.example");
         EXPECT_EQ(c.STUNURL, "stun:stun.example:3478");
         EXPECT_EQ(c.Host.FFmpegPath, "/opt/ffmpeg");  // trimmed
         EXPECT_EQ(c.Host.StreamDisplay, 1);
         EXPECT_EQ(c.Host.VideoCodec, "vp8");  // already set by the defaults
         // The template's key, identity and TURN values never reach the target, which keeps its
         // empty strings.
         EXPECT_EQ(c.APIKey, "");
         EXPECT_EQ(c.UserEmail, "");
         EXPECT_EQ(c.DeviceID, "");
         EXPECT_EQ(c.DeviceCode, "");
         EXPECT_EQ(c.TURNURL, "");
         EXPECT_EQ(c.TURNUser, "");
         EXPECT_EQ(c.TURNPass, "");
       }},
      {"values the file holds win", [](AppConfig& c) {
         c.SignallingURL = "wss://mine";
         c.APIURL = "https://mine";
         c.STUNURL = "stun:mine";
         c.Host.FFmpegPath = "/usr/bin/ffmpeg";
         c.Host.StreamDisplay = 2;
       },
       false, [](const AppConfig& c) { EXPECT_EQ(c.SignallingURL, "wss://mine"); }},
      {"blank text counts as unset", [](AppConfig& c) {
         c.SignallingURL = "wss://mine";
         c.APIURL = "https://mine";
         // A whitespace-only STUN URL counts as blank, so the template's value replaces it and the
         // call reports a change while the other fields stay.
         c.STUNURL = "  ";
         c.Host.FFmpegPath = "/usr/bin/ffmpeg";
         c.Host.StreamDisplay = 2;
       },
       true, [](const AppConfig& c) { EXPECT_EQ(c.STUNURL, "stun:stun.example:3478"); }},
      {"absent booleans and empty codec taken", [](AppConfig& c) {
         // Starting from an empty record and giving every other templatable field a non-blank
         // value leaves the codec and the three optional booleans as the only fields the template
         // can still supply.
         c = AppConfig{};
         c.SignallingURL = "x", c.APIURL = "x", c.STUNURL = "x", c.LogLevel = "x";
         c.Host.UIBind = "x", c.Viewer.RenderBind = "x", c.Host.FFmpegPath = "x";
         c.Host.StreamDisplay = 3, c.Host.StreamFPS = 1, c.Host.StreamQuality = 1, c.Host.StreamMaxWidth = 1;
       },
       true,
       [](const AppConfig& c) {
         EXPECT_EQ(c.Host.VideoCodec, "jpeg");
         EXPECT_EQ(c.InsecureTLS, std::optional<bool>(false));
         EXPECT_EQ(c.Host.OpenBrowser, std::optional<bool>(true));
         EXPECT_EQ(c.Viewer.OpenBrowser, std::optional<bool>(true));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the built-in defaults, so codec, binds and stream numbers are already
    // set unless setup overwrites them.
    AppConfig cfg = DefaultAppConfig();
    c.setup(cfg);
    // changed must be true exactly when some field was copied; the second case, with every
    // templatable field already set, expects false.
    EXPECT_EQ(ApplyAppConfigTemplate(cfg, tmpl), c.changed);
    c.check(cfg);
  }
}

// config.default.json is tried before korvel.json, and the first one that exists and parses is
// taken. A broken or wrongly typed candidate is skipped, unlike in LoadFirstConfig. With no usable
// candidate the result is NotFound, and a found template comes back with defaults applied.
TEST(ConfigTemplate, FirstValidCandidateInDirectory) {
  struct Case {
    const char* name;
    const char* defaultJson;  // config.default.json, nullptr for none
    const char* korvelJson;   // korvel.json
    const char* wantFile;     // nullptr: not found
  };
  const Case cases[] = {
      {"default first", R"({"api_url":"a"})", R"({"api_url":"b"})", "config.default.json"},
      {"invalid default skipped", "{oops", R"({"api_url":"b"})", "korvel.json"},
      {"wrong type skipped", R"({"api_url":1})", R"({"api_url":"b"})", "korvel.json"},
      {"only korvel.json", nullptr, R"({"api_url":"b"})", "korvel.json"},
      {"none valid", "[]", "{", nullptr},
      {"none present", nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    if (c.defaultJson) testing::writeFile(dir.file("config.default.json"), c.defaultJson);
    if (c.korvelJson) testing::writeFile(dir.file("korvel.json"), c.korvelJson);
    auto t = LoadConfigTemplateFromDir(dir.path());
    if (c.wantFile == nullptr) {
      ASSERT_FALSE(t);
      // NotFound is expected even when candidates exist but fail to parse, as the "none valid" row
      // shows.
      EXPECT_TRUE(t.error().is(ErrorKind::NotFound));
      continue;
    }
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(t->path, dir.file(c.wantFile));
    EXPECT_EQ(t->config.Host.StreamFPS, 15);  // defaults applied
  }
}

// The layout here is exactly what SaveAppConfig writes: key order, two-space indent, a space after
// each colon and a final line feed, so the round trip can compare bytes. The padded device_code
// and the escaped quote in turn_pass show that neither is altered on the way through.
constexpr const char* kSavedExample = R"({
  "signalling_url": "wss://sig.example/ws",
  "api_url": "https://api.example",
  "api_key": "k-1",
  "user_email": "a@example.com",
  "device_id": "2f1e8d5c-6a4b-4c3d-9e8f-7a6b5c4d3e2f",
  "device_code": " 123 456 789 ",
  "stun_url": "stun:stun.example:3478",
  "turn_url": "turn:relay.example",
  "turn_user": "u",
  "turn_pass": "p\"w",
  "insecure_tls": true,
  "log_level": "debug",
  "host": {
    "ui_bind": "127.0.0.1:17881",
    "open_browser": false,
    "stream_display": -1,
    "stream_fps": 30,
    "stream_quality": 70,
    "stream_max_width": 1920,
    "video_codec": "jpeg",
    "ffmpeg_path": "/usr/bin/ffmpeg"
  },
  "viewer": {
    "render_bind": "127.0.0.1:17880",
    "open_browser": true
  }
}
)";

// A stale .tmp with mode 0644 and an existing target are prepared first. After saving, the target
// must hold the new text with mode 0600, and no .tmp may remain.
TEST(ConfigSave, RoundTripKeepsOrderIndentLineFeedAndMode) {
  testing::TempDir dir;
  const std::string path = dir.file("config.json");
  // A stale temporary file with wide permissions must not widen the result.
  testing::writeFile(path + ".tmp", "stale");
  ::chmod((path + ".tmp").c_str(), 0644);
  testing::writeFile(path, "old content");

  auto cfg = ParseAppConfig(kSavedExample);
  ASSERT_TRUE(cfg) << cfg.error().text();
  ASSERT_TRUE(SaveAppConfig(path, *cfg));
  EXPECT_EQ(testing::readFile(path), kSavedExample);
  EXPECT_EQ(fileMode(path), 0600u);
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  auto back = LoadAppConfig(path);
  ASSERT_TRUE(back) << back.error().text();
  // Loading the saved file gives a record equal to the parsed one, covering every field of the
  // example.
  EXPECT_EQ(*back, *cfg);
}

// An empty AppConfig has every optional boolean absent, yet the file must hold concrete values:
// insecure_tls false and open_browser true.
TEST(ConfigSave, AbsentBooleansAreWrittenNeverNull) {
  testing::TempDir dir;
  ASSERT_TRUE(SaveAppConfig(dir.file("c.json"), AppConfig{}));
  const std::string text = testing::readFile(dir.file("c.json"));
  EXPECT_EQ(text.find("null"), std::string::npos) << text;
  EXPECT_NE(text.find("\"insecure_tls\": false"), std::string::npos);
  EXPECT_NE(text.find("\"open_browser\": true"), std::string::npos);
}

// A failed save must leave the filesystem as it was. No parent directories are created for a
// missing path, and when the temporary name cannot be written the target keeps its previous
// content.
TEST(ConfigSave, FailuresLeaveNoFileClaimingSuccess) {
  testing::TempDir dir;
  // Missing directory: nothing is created.
  const std::string missing = dir.file("no/such/dir/config.json");
  EXPECT_FALSE(SaveAppConfig(missing, DefaultAppConfig()));
  EXPECT_FALSE(fs::exists(dir.file("no")));

  // The temporary name is taken by a directory: the previous file stays.
  const std::string path = dir.file("config.json");
  testing::writeFile(path, "previous");
  fs::create_directory(path + ".tmp");
  EXPECT_FALSE(SaveAppConfig(path, DefaultAppConfig()));
  EXPECT_EQ(testing::readFile(path), "previous");
}

TEST(ConfigSave, SecondRenameReplacesWhatBlocksTheFirst) {
  testing::TempDir dir;
  // A non-empty directory at the path cannot be renamed over and cannot be
  // removed by the retry: the save fails and the temporary file is gone.
  const std::string path = dir.file("config.json");
  fs::create_directories(path + "/inner");
  auto st = SaveAppConfig(path, DefaultAppConfig());
  ASSERT_FALSE(st);
  // The error text must mention rename, which identifies the step that failed.
  EXPECT_NE(st.error().text().find("rename"), std::string::npos) << st.error().text();
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  // An empty directory at the path is removed by the retry and replaced.
  fs::remove_all(path);
  fs::create_directory(path);
  ASSERT_TRUE(SaveAppConfig(path, DefaultAppConfig()));
  EXPECT_TRUE(LoadAppConfig(path));
}

// The first candidate that exists decides. If it loads, its config comes back with defaults
// applied. If it is malformed, mistyped or unreadable, the status is an error, the path still
// names it, the config is an empty AppConfig, and later candidates are not tried. Only when none
// exists is the path empty, the status ok and the config the built-in defaults.
TEST(ConfigLoad, FirstExistingCandidateDecides) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // name, content ("<dir>" for a directory)
    size_t wantIndex;  // index into the candidate list, or npos for none
    bool wantError;
  };
  const size_t none = std::string::npos;
  const Case cases[] = {
      {"nothing anywhere", {}, none, false},
      {"first missing, second valid", {{"b.json", R"({"api_url":"b"})"}}, 1, false},
      {"first valid wins", {{"a.json", R"({"api_url":"a"})"}, {"b.json", R"({"api_url":"b"})"}}, 0, false},
      {"invalid first stops the search", {{"a.json", "{nope"}, {"b.json", R"({"api_url":"b"})"}}, 0, true},
      {"wrong type stops the search", {{"a.json", R"({"api_url":true})"}, {"b.json", "{}"}}, 0, true},
      {"unreadable stops the search", {{"a.json", "<dir>"}, {"b.json", "{}"}}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    for (const auto& [name, content] : c.files) {
      // A directory under a candidate's name exists but cannot be read as a file, which drives the
      // unreadable row.
      if (content == "<dir>") fs::create_directory(dir.file(name));
      else testing::writeFile(dir.file(name), content);
    }
    const std::vector<std::string> paths = {dir.file("a.json"), dir.file("b.json")};
    FoundConfig found = LoadFirstConfig(paths);
    EXPECT_EQ(found.status.ok(), !c.wantError);
    if (c.wantIndex == none) {
      EXPECT_EQ(found.path, "");
      EXPECT_EQ(found.config, DefaultAppConfig());
      continue;
    }
    EXPECT_EQ(found.path, paths[c.wantIndex]);
    if (c.wantError) EXPECT_EQ(found.config, AppConfig{});
    else EXPECT_EQ(found.config.Host.StreamFPS, 15);
  }
}

TEST(ConfigLoad, MissingFileIsNotFound) {
  testing::TempDir dir;
  auto cfg = LoadAppConfig(dir.file("absent.json"));
  ASSERT_FALSE(cfg);
  // Only a missing file maps to NotFound; a file that exists but fails to parse reports a
  // different kind.
  EXPECT_TRUE(cfg.error().is(ErrorKind::NotFound));
  auto bad = LoadAppConfig(dir.file("absent.json"));
  testing::writeFile(dir.file("bad.json"), "{");
  auto parse = LoadAppConfig(dir.file("bad.json"));
  ASSERT_FALSE(parse);
  EXPECT_FALSE(parse.error().is(ErrorKind::NotFound));
}

TEST(ConfigRecover, BadNameUsesUtcStamp) {
  // 2026-03-04 05:06:07 UTC
  EXPECT_EQ(BadConfigName("/x/config.json", 1772600767), "/x/config.json.bad-20260304-050607");
}

// Recovery trims the path, creates missing parent directories, moves an existing file aside under
// a .bad- name, and writes either the template's config or the built-in defaults with mode 0600.
// source holds the template path or "built-in defaults". A recovered template is written whole,
// API key included, unlike the template merge.
TEST(ConfigRecover, ReplacesFileFromTemplateOrDefaults) {
  AppConfig tmplCfg = DefaultAppConfig();
  tmplCfg.APIURL = "https://api.example";
  tmplCfg.APIKey = "bundled-key";  // a template is written whole
  const Result<ConfigTemplate> withTemplate = ConfigTemplate{tmplCfg, "/opt/korvel/config.default.json"};
  const Result<ConfigTemplate> noTemplate = Error("no template", ErrorKind::NotFound);

  struct Case {
    const char* name;
    const char* relPath;
    const char* existing;  // nullptr: no file
    const Result<ConfigTemplate>* tmpl;
    std::string wantSource;
    AppConfig wantConfig;
  };
  const Case cases[] = {
      {"invalid file renamed, defaults written", "config.json", "{broken", &noTemplate, "built-in defaults",
       DefaultAppConfig()},
      {"missing directory created", "a/b/config.json", nullptr, &noTemplate, "built-in defaults", DefaultAppConfig()},
      {"template written whole", "config.json", "[]", &withTemplate, "/opt/korvel/config.default.json", tmplCfg},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string path = dir.file(c.relPath);
    if (c.existing) testing::writeFile(path, c.existing);
    // The spaces around the path check that recovery trims it before use.
    RecoveredConfig rec = RecoverAppConfig("  " + path + " ", *c.tmpl);
    ASSERT_TRUE(rec.status) << rec.status.error().text();
    EXPECT_EQ(rec.source, c.wantSource);
    auto loaded = LoadAppConfig(path);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(*loaded, c.wantConfig);
    EXPECT_EQ(fileMode(path), 0600u);

    std::vector<std::string> bad;
    // The scan looks for renamed copies in the target's directory: none when no file existed,
    // otherwise exactly one, whose name matches the stamp pattern and whose bytes equal the
    // original content.
    for (const auto& e : fs::directory_iterator(dirName(path))) {
      const std::string name = e.path().filename().string();
      if (name.find(".bad-") != std::string::npos) bad.push_back(name);
    }
    if (c.existing == nullptr) {
      EXPECT_TRUE(bad.empty());
      continue;
    }
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_TRUE(std::regex_match(bad[0], std::regex(R"(config\.json\.bad-\d{8}-\d{6})"))) << bad[0];
    EXPECT_EQ(testing::readFile(dirName(path) + "/" + bad[0]), c.existing);
  }
}

TEST(ConfigRecover, Failures) {
  // A blank path fails with a fixed message before anything is written.
  EXPECT_EQ(RecoverAppConfig("   ").status.error().text(), "empty config path");
  testing::TempDir dir;
  testing::writeFile(dir.file("file"), "x");
  // A regular file stands where a parent directory is needed, so the write fails, but source is
  // still filled in even though status is an error.
  RecoveredConfig rec = RecoverAppConfig(dir.file("file/config.json"), Error("none"));
  EXPECT_FALSE(rec.status);
  EXPECT_EQ(rec.source, "built-in defaults");
}

}  // namespace
}  // namespace korvel

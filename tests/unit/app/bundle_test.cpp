/*
 * Table-driven tests of ImportConfigBundle, which merges a config.bundle.json beside the config
 * file into an already loaded AppConfig. Each case checks the merged values, whether the config
 * file was rewritten, whether the bundle file remains, and what was logged. A further test covers
 * where the bundle is looked for when the config path has no directory.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app/config.h"
#include "support.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// text is declared before logger, so it exists before the logger's sink appends each line to it.
struct CapturedLog {
  std::string text;
  Logger logger{LogLevel::Debug, {[this](std::string_view line) { text.append(line); }}};
};

TEST(ConfigBundle, MergeRules) {
  // One scenario: how the loaded config is altered, what bundle text exists, whether saving is
  // made to fail, and the expected results.
  struct Case {
    const char* name;
    std::function<void(AppConfig&)> setup;  // the configuration as loaded
    const char* bundle;                     // nullptr: no bundle file
    bool blockSave;                         // make the save fail
    bool wantSaved;
    bool wantBundleLeft;
    const char* wantLog;  // substring of the log, or "" for no record
    std::function<void(const AppConfig&)> check;
  };
  const Case cases[] = {
      {"missing key merged, trimmed, saved, bundle deleted", [](AppConfig&) {},
       R"({"api_key":"  bundle-key ","user_email":"u@example.com","api_url":"https://api","turn_pass":" tp "})", false,
       true, false, "level=INFO msg=\"applied bundle config\" path=",
       [](const AppConfig& c) {
         EXPECT_EQ(c.APIKey, "bundle-key");
         EXPECT_EQ(c.UserEmail, "u@example.com");
         EXPECT_EQ(c.APIURL, "https://api");
         EXPECT_EQ(c.TURNPass, "tp");
       }},
      {"values the file holds win", [](AppConfig& c) {
         c.APIKey = "mine";
         c.SignallingURL = "wss://mine";
       },
       R"({"api_key":"theirs","signalling_url":"wss://theirs"})", false, false, false, "",
       [](const AppConfig& c) {
         EXPECT_EQ(c.APIKey, "mine");
         EXPECT_EQ(c.SignallingURL, "wss://mine");
       }},
      {"blank value in the file is replaced", [](AppConfig& c) { c.STUNURL = "   "; },
       R"({"stun_url":"stun:s"})", false, true, false, "applied bundle config",
       [](const AppConfig& c) { EXPECT_EQ(c.STUNURL, "stun:s"); }},
      {"absent insecure_tls taken", [](AppConfig& c) { c.InsecureTLS.reset(); }, R"({"insecure_tls":true})", false,
       true, false, "applied bundle config",
       [](const AppConfig& c) { EXPECT_EQ(c.InsecureTLS, std::optional<bool>(true)); }},
      {"present insecure_tls kept", [](AppConfig& c) { c.InsecureTLS = false; }, R"({"insecure_tls":true})", false,
       false, false, "", [](const AppConfig& c) { EXPECT_EQ(c.InsecureTLS, std::optional<bool>(false)); }},
      {"invalid bundle stays", [](AppConfig&) {}, R"({"api_key":42})", false, false, true,
       "level=WARN msg=\"failed to parse bundle config\" error=", [](const AppConfig& c) { EXPECT_EQ(c.APIKey, ""); }},
      {"failed save keeps the bundle", [](AppConfig&) {}, R"({"api_key":"k"})", true, false, true,
       "level=WARN msg=\"failed to apply bundle config\" error=", [](const AppConfig&) {}},
      {"no bundle, nothing happens", [](AppConfig&) {}, nullptr, false, false, false, "",
       [](const AppConfig& c) { EXPECT_EQ(c.APIKey, ""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string path = dir.file("config.json");
    const std::string bundlePath = dir.file("config.bundle.json");
    // The marker content lets the test tell an untouched file from one that was saved again.
    const std::string original = "{\"marker\": \"untouched\"}\n";
    testing::writeFile(path, original);
    if (c.bundle) testing::writeFile(bundlePath, c.bundle);
    // A directory at path + ".tmp" makes the save fail, assuming the save writes through that name
    // first.
    if (c.blockSave) fs::create_directory(path + ".tmp");
    // Each case starts from defaults plus its own setup, in a fresh temp directory.
    AppConfig cfg = DefaultAppConfig();
    c.setup(cfg);
    CapturedLog log;
    ImportConfigBundle(path, cfg, log.logger);
    c.check(cfg);
    const std::string onDisk = testing::readFile(path);
    // A saved file must load back equal to the in-memory config; otherwise its bytes must be
    // unchanged.
    if (c.wantSaved) {
      auto saved = LoadAppConfig(path);
      ASSERT_TRUE(saved) << saved.error().text();
      EXPECT_EQ(*saved, cfg);
    } else {
      EXPECT_EQ(onDisk, original);
    }
    EXPECT_EQ(fs::exists(bundlePath), c.wantBundleLeft);
    // An empty wantLog means no log record at all was expected.
    if (*c.wantLog == 0) {
      EXPECT_EQ(log.text, "");
    } else {
      EXPECT_NE(log.text.find(c.wantLog), std::string::npos) << log.text;
    }
    // Secrets from the bundle never reach the log.
    EXPECT_EQ(log.text.find("bundle-key"), std::string::npos);
  }
}

// A bare file name has no directory part, so the bundle is looked for in the working directory
// under its plain name.
TEST(ConfigBundle, RelativeConfigPathUsesWorkingDirectoryBundle) {
  EXPECT_EQ(joinPath(dirName("korvel.json"), "config.bundle.json"), "config.bundle.json");
}

}  // namespace
}  // namespace korvel

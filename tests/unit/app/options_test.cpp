/*
 * Tests for command-line parsing, the usage text, and the merge of options with a loaded
 * AppConfig. ParseOptions returns an outcome of run, help or invalid, the parsed Options with the
 * set of names actually given, and an error message. ResolveSettings then lets every given option
 * override the configuration, even with a zero, empty or false value, and falls back to
 * configuration fields and fixed defaults for the rest.
 */
#include "app/options.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

using Outcome = ParsedOptions::Outcome;

// One or two leading dashes both work; a value follows = or comes as the next argument, even when
// it starts with a dash; integers accept 0x and underscore forms; parsing stops at the first
// non-option, at --, or at a lone -; a repeated option keeps its last value; help stops parsing
// before --bogus is reached. Three dashes or an empty name is bad syntax.
TEST(Options, Parse) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    std::set<std::string> given;
    std::function<void(const Options&)> check;
    std::string error;
  };
  const Case cases[] = {
      {{}, Outcome::Run, {}, [](const Options& o) { EXPECT_EQ(o.streamFPS, 0); }, ""},
      {{"--stream-fps=0"}, Outcome::Run, {"stream-fps"}, [](const Options& o) { EXPECT_EQ(o.streamFPS, 0); }, ""},
      {{"-stream-fps", "30", "--stream-quality=0x32"}, Outcome::Run, {"stream-fps", "stream-quality"},
       [](const Options& o) {
         EXPECT_EQ(o.streamFPS, 30);
         EXPECT_EQ(o.streamQuality, 50);
       },
       ""},
      {{"--stream-display=-1", "--stream-max-width", "1_920"}, Outcome::Run, {"stream-display", "stream-max-width"},
       [](const Options& o) {
         EXPECT_EQ(o.streamDisplay, -1);
         EXPECT_EQ(o.streamMaxWidth, 1920);
       },
       ""},
      {{"--signalling-url="}, Outcome::Run, {"signalling-url"},
       [](const Options& o) { EXPECT_EQ(o.signallingURL, ""); }, ""},
      {{"--config", "a.json", "extra", "--bogus"}, Outcome::Run, {"config"},
       [](const Options& o) { EXPECT_EQ(o.config, "a.json"); }, ""},
      {{"--", "--bogus"}, Outcome::Run, {}, nullptr, ""},
      {{"-", "--bogus"}, Outcome::Run, {}, nullptr, ""},
      {{"--turn-pass", "-looks-like-an-option"}, Outcome::Run, {"turn-pass"},
       [](const Options& o) { EXPECT_EQ(o.turnPass, "-looks-like-an-option"); }, ""},
      {{"--jwt=a=b"}, Outcome::Run, {"jwt"}, [](const Options& o) { EXPECT_EQ(o.jwt, "a=b"); }, ""},
      {{"--log-level", "debug", "--log-level", "warn"}, Outcome::Run, {"log-level"},
       [](const Options& o) { EXPECT_EQ(o.logLevel, "warn"); }, ""},
      {{"--open-browser", "-insecure-tls"}, Outcome::Run, {"open-browser", "insecure-tls"},
       [](const Options& o) {
         EXPECT_TRUE(o.openBrowser);
         EXPECT_TRUE(o.insecureTLS);
       },
       ""},
      {{"--open-browser=false"}, Outcome::Run, {"open-browser"},
       [](const Options& o) { EXPECT_FALSE(o.openBrowser); }, ""},
      // A switch never takes the next argument: "false" ends the options.
      {{"--open-browser", "false", "--stream-fps=9"}, Outcome::Run, {"open-browser"},
       [](const Options& o) {
         EXPECT_TRUE(o.openBrowser);
         EXPECT_EQ(o.streamFPS, 0);
       },
       ""},
      {{"-h"}, Outcome::Help, {}, nullptr, ""},
      {{"--stream-fps=1", "--help", "--bogus"}, Outcome::Help, {}, nullptr, ""},
      {{"--bogus"}, Outcome::Invalid, {}, nullptr, "flag provided but not defined: -bogus"},
      {{"--open-browser=maybe"}, Outcome::Invalid, {}, nullptr,
       "invalid boolean value \"maybe\" for -open-browser: parse error"},
      {{"--stream-fps"}, Outcome::Invalid, {}, nullptr, "flag needs an argument: -stream-fps"},
      {{"--stream-fps=abc"}, Outcome::Invalid, {}, nullptr, "invalid value \"abc\" for flag -stream-fps: parse error"},
      {{"--stream-fps", ""}, Outcome::Invalid, {}, nullptr, "invalid value \"\" for flag -stream-fps: parse error"},
      {{"--stream-fps=99999999999"}, Outcome::Invalid, {}, nullptr,
       "invalid value \"99999999999\" for flag -stream-fps: value out of range"},
      {{"---config=x"}, Outcome::Invalid, {}, nullptr, "bad flag syntax: ---config=x"},
      {{"-=x"}, Outcome::Invalid, {}, nullptr, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += "[" + a + "]";
    SCOPED_TRACE(trace);
    const ParsedOptions p = ParseOptions(c.args);
    EXPECT_EQ(p.outcome, c.outcome);
    // Invalid maps to exit status 2, while Run and Help both map to 0.
    EXPECT_EQ(p.exitStatus(), c.outcome == Outcome::Invalid ? 2 : 0);
    EXPECT_EQ(p.error, c.error);
    if (c.outcome == Outcome::Run) {
      EXPECT_EQ(p.options.given, c.given);
    }
    if (c.check) c.check(p.options);
  }
}

// Each entry is two spaces, the name plus a type word for options that take a value, a newline,
// four spaces and a tab, then the help text with its default. Each search starts at the previous
// match, so the entries must appear in this order.
TEST(Options, UsageListsEveryOptionWithHelpAndDefault) {
  const std::string usage = OptionsUsage("korvel");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"-config string", "config file path (optional) (default \"\")"},
      {"-ui-bind string", "local UI bind address (e.g. 127.0.0.1:17880) (default \"\")"},
      {"-open-browser", "open local UI in default browser (default false)"},
      {"-signalling-url string", "signalling websocket URL (default \"\")"},
      {"-stun-url string", "STUN URL (default \"\")"},
      {"-turn-url string", "TURN URL (default \"\")"},
      {"-turn-user string", "TURN username (default \"\")"},
      {"-turn-pass string", "TURN password (default \"\")"},
      {"-jwt string", "JWT token for signalling hello.auth.jwt (default \"\")"},
      {"-insecure-tls", "disable TLS certificate verification for wss (dev only) (default false)"},
      {"-log-level string", "log level: debug|info|warn|error (default \"\")"},
      {"-stream-display int", "display index for capture (default 0)"},
      {"-stream-fps int", "target screen stream fps (default 0)"},
      {"-stream-quality int", "jpeg quality 10..95 (default 0)"},
      {"-stream-max-width int", "max stream width in pixels (default 0)"},
  };
  size_t at = 0;
  for (const auto& [head, help] : expected) {
    const size_t found = usage.find("  " + head + "\n    \t" + help + "\n", at);
    ASSERT_NE(found, std::string::npos) << head << "\n" << usage;
    at = found;  // definition order
  }
}

TEST(Options, ResolveSettingsPrecedence) {
  AppConfig cfg = DefaultAppConfig();
  cfg.SignallingURL = "wss://configured";
  cfg.STUNURL = " stun:configured ";
  cfg.TURNURL = "turn:configured";
  cfg.TURNUser = "cu";
  cfg.TURNPass = "cp";
  cfg.LogLevel = "warn";
  cfg.APIKey = "key";
  cfg.InsecureTLS = true;
  cfg.Host.StreamFPS = 15;
  cfg.Host.StreamDisplay = 2;

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::function<void(AppConfig&)> setup;
    std::function<void(const EffectiveSettings&)> check;
  };
  const Case cases[] = {
      {"nothing given: the configuration", {}, [](AppConfig&) {},
       [](const EffectiveSettings& s) {
         EXPECT_EQ(s.common.SignallingURL, "wss://configured");
         EXPECT_EQ(s.common.STUNURL, " stun:configured ");  // untrimmed
         EXPECT_EQ(s.common.TURNURL, "turn:configured");
         EXPECT_EQ(s.common.TURNUser, "cu");
         EXPECT_EQ(s.common.TURNPass, "cp");
         EXPECT_EQ(s.common.LogLevel, "warn");
         EXPECT_TRUE(s.common.InsecureTLS);
         EXPECT_EQ(s.common.APIKey, "");
         EXPECT_EQ(s.common.JWT, "");
         EXPECT_EQ(s.streamFPS, 15);
         EXPECT_EQ(s.streamDisplay, 2);
         // Quality 88 and width 2560 are the defaults, because cfg never sets those two fields.
         EXPECT_EQ(s.streamQuality, 88);
         EXPECT_EQ(s.streamMaxWidth, 2560);
         EXPECT_EQ(s.uiBind, "127.0.0.1:17880");
         EXPECT_TRUE(s.openBrowser);
       }},
      {"given zero and empty values win",
       {"--stream-fps=0", "--signalling-url=", "--log-level", "", "--insecure-tls=false", "--open-browser=false",
        "--ui-bind="},
       [](AppConfig&) {},
       [](const EffectiveSettings& s) {
         EXPECT_EQ(s.streamFPS, 0);
         EXPECT_EQ(s.common.SignallingURL, "");
         EXPECT_EQ(s.common.LogLevel, "");
         EXPECT_FALSE(s.common.InsecureTLS);
         EXPECT_FALSE(s.openBrowser);
         EXPECT_EQ(s.uiBind, "");
       }},
      {"jwt only from the option", {"--jwt", "tok"}, [](AppConfig&) {},
       [](const EffectiveSettings& s) { EXPECT_EQ(s.common.JWT, "tok"); }},
      {"absent insecure_tls: false", {}, [](AppConfig& c) { c.InsecureTLS.reset(); },
       [](const EffectiveSettings& s) { EXPECT_FALSE(s.common.InsecureTLS); }},
      {"blank render_bind falls back to ui_bind", {}, [](AppConfig& c) {
         c.Viewer.RenderBind = "  ";
         c.Host.UIBind = "127.0.0.1:9999";
       },
       [](const EffectiveSettings& s) { EXPECT_EQ(s.uiBind, "127.0.0.1:9999"); }},
      {"both binds blank", {}, [](AppConfig& c) {
         c.Viewer.RenderBind = "";
         c.Host.UIBind = " ";
       },
       [](const EffectiveSettings& s) { EXPECT_EQ(s.uiBind, "127.0.0.1:17880"); }},
      {"chosen bind is used untrimmed", {}, [](AppConfig& c) { c.Viewer.RenderBind = " 127.0.0.1:1 "; },
       [](const EffectiveSettings& s) { EXPECT_EQ(s.uiBind, " 127.0.0.1:1 "); }},
      {"viewer open_browser first", {}, [](AppConfig& c) {
         c.Viewer.OpenBrowser = false;
         c.Host.OpenBrowser = true;
       },
       [](const EffectiveSettings& s) { EXPECT_FALSE(s.openBrowser); }},
      {"host open_browser when viewer absent", {}, [](AppConfig& c) {
         c.Viewer.OpenBrowser.reset();
         c.Host.OpenBrowser = false;
       },
       [](const EffectiveSettings& s) { EXPECT_FALSE(s.openBrowser); }},
      {"both absent: true", {}, [](AppConfig& c) {
         c.Viewer.OpenBrowser.reset();
         c.Host.OpenBrowser.reset();
       },
       [](const EffectiveSettings& s) { EXPECT_TRUE(s.openBrowser); }},
      {"given switch beats the configuration", {"--open-browser"}, [](AppConfig& c) { c.Viewer.OpenBrowser = false; },
       [](const EffectiveSettings& s) { EXPECT_TRUE(s.openBrowser); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case copies the shared configuration, so one case's setup cannot affect the next.
    AppConfig local = cfg;
    c.setup(local);
    const ParsedOptions p = ParseOptions(c.args);
    ASSERT_EQ(p.outcome, Outcome::Run) << p.error;
    c.check(ResolveSettings(p.options, local));
  }
}

}  // namespace
}  // namespace korvel

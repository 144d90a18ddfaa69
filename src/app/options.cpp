/*
 * Parses the command-line flags, prints their usage and merges them with the configuration file.
 * One table of OptionDef entries drives both ParseOptions and OptionsUsage; each entry names a
 * member of Options through a member pointer of its kind. ParseOptions records every flag it set
 * in `given`, and ResolveSettings uses that record so an explicit flag beats the configuration
 * while an absent flag leaves the configured value. Single and double leading dashes are
 * equivalent, and parsing stops at the first argument that is not a flag.
 */
#include "app/options.h"

#include <climits>
#include <cstdint>
#include <optional>

#include "core/format.h"
#include "core/strings.h"

namespace korvel {

namespace {

enum class Kind { Text, Switch, Integer };

struct OptionDef {
  const char* name;
  Kind kind;
  const char* help;
  // Only the member pointer that matches `kind` is set; the other two stay null, and ParseOptions
  // dereferences only the one its kind selects.
  std::string Options::*text = nullptr;
  bool Options::*flag = nullptr;
  int Options::*number = nullptr;
};

OptionDef textOption(const char* name, const char* help, std::string Options::*field) {
  return {name, Kind::Text, help, field, nullptr, nullptr};
}
OptionDef switchOption(const char* name, const char* help, bool Options::*field) {
  return {name, Kind::Switch, help, nullptr, field, nullptr};
}
OptionDef intOption(const char* name, const char* help, int Options::*field) {
  return {name, Kind::Integer, help, nullptr, nullptr, field};
}

// Definition order is the order of the usage text.
const std::vector<OptionDef>& optionDefs() {
  // Built once on first use and shared by parsing and usage output.
  static const std::vector<OptionDef> defs = {
      textOption("config", "config file path (optional)", &Options::config),
      textOption("ui-bind", "local UI bind address (e.g. 127.0.0.1:17880)", &Options::uiBind),
      switchOption("open-browser", "open local UI in default browser", &Options::openBrowser),
      textOption("signalling-url", "signalling websocket URL", &Options::signallingURL),
      textOption("stun-url", "STUN URL", &Options::stunURL),
      textOption("turn-url", "TURN URL", &Options::turnURL),
      textOption("turn-user", "TURN username", &Options::turnUser),
      textOption("turn-pass", "TURN password", &Options::turnPass),
      textOption("jwt", "JWT token for signalling hello.auth.jwt", &Options::jwt),
      switchOption("insecure-tls", "disable TLS certificate verification for wss (dev only)", &Options::insecureTLS),
      textOption("log-level", "log level: debug|info|warn|error", &Options::logLevel),
      intOption("stream-display", "display index for capture", &Options::streamDisplay),
      intOption("stream-fps", "target screen stream fps", &Options::streamFPS),
      intOption("stream-quality", "jpeg quality 10..95", &Options::streamQuality),
      intOption("stream-max-width", "max stream width in pixels", &Options::streamMaxWidth),
  };
  return defs;
}

const OptionDef* findOption(std::string_view name) {
  for (const auto& d : optionDefs()) {
    if (name == d.name) return &d;
  }
  return nullptr;
}

std::optional<bool> parseBool(std::string_view s) {
  // Mixed forms such as "tRUE" or "yes" are rejected.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

// An integer literal with an optional sign and a 0x, 0o, 0b or 0 (octal)
// prefix; underscores may separate digits. Returns an error text on failure.
std::optional<std::string> parseInteger(std::string_view s, int& out) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  if (body.size() >= 2 && body[0] == '0') {
    // OR-ing with 0x20 lowercases a letter, so "0X1F" and "0x1F" both read as hexadecimal 31.
    const char p = static_cast<char>(body[1] | 0x20);
    if (p == 'x') base = 16, prefixed = true;
    else if (p == 'o') base = 8, prefixed = true;
    else if (p == 'b') base = 2, prefixed = true;
    else base = 8;
  }
  if (prefixed) body.remove_prefix(2);
  if (body.empty()) return "parse error";
  std::uint64_t value = 0;
  // An underscore is allowed only right after a digit or a prefix, and never last.
  bool prevDigit = prefixed;  // "0x_1" is allowed, "_1" and "1__2" are not
  bool overflow = false;
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '_') {
      if (!prevDigit || i + 1 == body.size()) return "parse error";
      prevDigit = false;
      continue;
    }
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') d = (c | 0x20) - 'a' + 10;
    if (d < 0 || d >= base) return "parse error";
    prevDigit = true;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    // The limit is INT_MAX + 1 so that "-2147483648" still fits; once set, the flag stays set
    // however many digits follow.
    if (value > static_cast<std::uint64_t>(INT_MAX) + 1) overflow = true;
  }
  // "2147483648" is out of range, while its negative gives INT_MIN.
  if (overflow || (!negative && value > static_cast<std::uint64_t>(INT_MAX))) return "value out of range";
  // The negation runs in 64 bits, so INT_MIN is produced without overflowing int.
  out = negative ? static_cast<int>(-static_cast<std::int64_t>(value)) : static_cast<int>(value);
  return std::nullopt;
}

}  // namespace

ParsedOptions ParseOptions(const std::vector<std::string>& args) {
  ParsedOptions result;
  Options& o = result.options;
  const auto fail = [&](std::string message) {
    result.outcome = ParsedOptions::Outcome::Invalid;
    result.error = std::move(message);
    // Returns a copy of the partly filled result marked Invalid, so the caller can print the
    // message.
    return result;
  };
  for (size_t i = 0; i < args.size();) {
    const std::string& arg = args[i];
    // The first argument that is not a flag ends parsing; a lone "-" counts as not a flag.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t minuses = 1;
    if (arg[1] == '-') {
      minuses = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string name = arg.substr(minuses);
    // Rejects "---x", "-=x" and the like.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    ++i;
    std::optional<std::string> value;
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const OptionDef* def = findOption(name);
    if (def == nullptr) {
      // -h and -help are recognised only because no option with those names exists; parsing stops
      // there even if later arguments are bad.
      if (name == "h" || name == "help") {
        result.outcome = ParsedOptions::Outcome::Help;
        return result;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (def->kind == Kind::Switch) {
      bool on = true;
      // A switch takes a value only through "=", so "-open-browser false" sets it true and "false"
      // ends parsing as a positional argument.
      if (value) {
        const auto b = parseBool(*value);
        if (!b) return fail(format("invalid boolean value %q for -%s: parse error", *value, name));
        on = *b;
      }
      o.*(def->flag) = on;
    } else {
      if (!value) {
        if (i == args.size()) return fail("flag needs an argument: -" + name);
        // The next argument is taken as the value even when it begins with a dash, so "-log-level
        // -x" sets "-x".
        value = args[i++];
      }
      if (def->kind == Kind::Text) {
        o.*(def->text) = *value;
      } else if (auto err = parseInteger(*value, o.*(def->number))) {
        return fail(format("invalid value %q for flag -%s: %s", *value, name, *err));
      }
    }
    // The name without "=value" is recorded, so wasGiven sees "-stream-fps=5" and "-stream-fps 5"
    // alike; a repeated flag keeps its last value.
    o.given.insert(name);
  }
  return result;
}

std::string OptionsUsage(const std::string& program) {
  std::string out = "Usage of " + program + ":\n";
  for (const auto& d : optionDefs()) {
    out += "  -";
    out += d.name;
    switch (d.kind) {
      case Kind::Text: out += " string"; break;
      case Kind::Integer: out += " int"; break;
      case Kind::Switch: break;
    }
    // Each help text goes on its own line, indented with spaces and a tab.
    out += "\n    \t";
    out += d.help;
    switch (d.kind) {
      case Kind::Text: out += " (default \"\")"; break;
      case Kind::Integer: out += " (default 0)"; break;
      case Kind::Switch: out += " (default false)"; break;
    }
    out += '\n';
  }
  return out;
}

EffectiveSettings ResolveSettings(const Options& o, const AppConfig& cfg) {
  EffectiveSettings s;
  CommonConfig& c = s.common;
  const auto pick = [&](const char* name, const std::string& option, const std::string& configured) {
    // A flag given explicitly wins even when its value is empty; otherwise the configured text is
    // used.
    return o.wasGiven(name) ? option : configured;
  };
  c.SignallingURL = pick("signalling-url", o.signallingURL, cfg.SignallingURL);
  c.STUNURL = pick("stun-url", o.stunURL, cfg.STUNURL);
  c.TURNURL = pick("turn-url", o.turnURL, cfg.TURNURL);
  c.TURNUser = pick("turn-user", o.turnUser, cfg.TURNUser);
  c.TURNPass = pick("turn-pass", o.turnPass, cfg.TURNPass);
  c.LogLevel = pick("log-level", o.logLevel, cfg.LogLevel);
  // The JWT comes only from the command line; the configuration has no such field.
  c.JWT = o.jwt;
  c.InsecureTLS = o.insecureTLS;
  // The switch default of false applies only when neither the flag nor the configuration sets a
  // value.
  if (!o.wasGiven("insecure-tls") && cfg.InsecureTLS) c.InsecureTLS = *cfg.InsecureTLS;

  const auto number = [&](const char* name, int option, int configured) {
    return o.wasGiven(name) ? option : configured;
  };
  s.streamDisplay = number("stream-display", o.streamDisplay, cfg.Host.StreamDisplay);
  s.streamFPS = number("stream-fps", o.streamFPS, cfg.Host.StreamFPS);
  s.streamQuality = number("stream-quality", o.streamQuality, cfg.Host.StreamQuality);
  s.streamMaxWidth = number("stream-max-width", o.streamMaxWidth, cfg.Host.StreamMaxWidth);

  if (o.wasGiven("ui-bind")) s.uiBind = o.uiBind;
  else if (!trim(cfg.Viewer.RenderBind).empty()) s.uiBind = cfg.Viewer.RenderBind;
  else if (!trim(cfg.Host.UIBind).empty()) s.uiBind = cfg.Host.UIBind;
  else s.uiBind = "127.0.0.1:17880";

  // Same order as the bind address: the flag, then the viewer, then the host, then true.
  if (o.wasGiven("open-browser")) s.openBrowser = o.openBrowser;
  else if (cfg.Viewer.OpenBrowser) s.openBrowser = *cfg.Viewer.OpenBrowser;
  else if (cfg.Host.OpenBrowser) s.openBrowser = *cfg.Host.OpenBrowser;
  else s.openBrowser = true;
  return s;
}

}  // namespace korvel

// korvel-server: the signalling and account service in one process, plus the
// administration commands that work on its database.
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/account.h"
#include "core/format.h"
#include "core/logger.h"
#include "core/strings.h"
#include "core/url.h"
#include "service.h"
#include "store.h"

namespace {

using namespace korvel;
using namespace korvel::server;

// Printed to standard output for --help with exit status 0, and to standard error after the
// problem text when parsing fails or the command is unknown, with exit status 2.
constexpr const char* kUsage = R"(Usage:
  korvel-server --listen HOST:PORT [--db PATH] [--tls-cert FILE --tls-key FILE]
                [--public-url URL] [--stun-url URL] [--ping-interval SECONDS]
                [--prompt-limit N] [--prompt-window SECONDS] [--log-level LEVEL]
      Serves the account API (/api/v1/...) and the signalling WebSocket (/ws)
      on one port. With --listen 127.0.0.1:0 a free port is chosen; the log
      line "msg=listening" gives the address.
  korvel-server user add EMAIL [--db PATH]
      Adds an account; the password is read from standard input.
  korvel-server policy set EMAIL [--db PATH] [--require-confirmation=BOOL]
                [--allow-file-transfer=BOOL] [--allow-chat=BOOL]
                [--allow-clipboard-text=BOOL]
      Changes the account's device policy.
  korvel-server bundle EMAIL [--db PATH] [--public-url URL] [--stun-url URL]
                [--insecure-tls]
      Prints a korvel.json for the account with a new API key. The public URL
      is the address clients use (https://host:port); a server started with
      --public-url remembers it.

The database defaults to korvel-server.db in the working directory.
)";

// Positional words stay in order, e.g. "user", "add", EMAIL. Options are keyed by their full name,
// and a repeated option keeps its last value because the map entry is overwritten.
struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;  // "--name" -> value ("" for a bare flag)
};

// These options need a value, given either as "--name=value" or as the next argument.
const std::vector<std::string> kValueOptions = {"--listen",        "--db",           "--tls-cert",
                                                "--tls-key",       "--public-url",   "--stun-url",
                                                "--ping-interval", "--prompt-limit", "--prompt-window",
                                                "--log-level"};
// These may stand bare and are stored with value "". "--name=BOOL" keeps the text after '=' for
// parseBool to judge.
const std::vector<std::string> kFlagOptions = {"--require-confirmation", "--allow-file-transfer", "--allow-chat",
                                               "--allow-clipboard-text", "--insecure-tls", "--help"};

// Stops at the first unknown option or missing value, fills *problem and returns nullopt. For
// example, "--db x.db" consumes two arguments, "--allow-chat" stores "" and "--allow-chat=no"
// stores "no". Only a "--" prefix marks an option, so "-x" (anything other than "-h") becomes
// positional.
std::optional<Args> parseArgs(int argc, char** argv, std::string* problem) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h") a = "--help";
    if (!startsWith(a, "--")) {
      args.positional.push_back(a);
      continue;
    }
    std::string name = a, value;
    bool hasValue = false;
    if (const size_t eq = a.find('='); eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      hasValue = true;
    }
    const bool takesValue = std::find(kValueOptions.begin(), kValueOptions.end(), name) != kValueOptions.end();
    const bool isFlag = std::find(kFlagOptions.begin(), kFlagOptions.end(), name) != kFlagOptions.end();
    // A flag never consumes the next argument: "--allow-chat false" stores "" (true) and adds
    // "false" as a positional word, which then fails the command's count check.
    if (!takesValue && !isFlag) {
      *problem = "unknown option " + name;
      return std::nullopt;
    }
    // A value option that is the last argument is an error. Otherwise the next argument is taken
    // as the value even if it starts with "--".
    if (takesValue && !hasValue) {
      if (i + 1 >= argc) {
        *problem = "option " + name + " needs a value";
        return std::nullopt;
      }
      value = argv[++i];
    }
    args.options[name] = value;
  }
  return args;
}

// The fallback applies only when the option is absent. "--db=" yields "", not the fallback.
std::string option(const Args& args, const std::string& name, const std::string& fallback = "") {
  auto it = args.options.find(name);
  return it == args.options.end() ? fallback : it->second;
}

// Empty means true, so a bare flag such as "--allow-chat" allows. Case and surrounding spaces are
// ignored (" YES " is true), and anything else, e.g. "2", gives nullopt.
std::optional<bool> parseBool(std::string_view text) {
  const std::string t = toLower(trim(text));
  if (t == "" || t == "true" || t == "1" || t == "yes" || t == "on") return true;
  if (t == "false" || t == "0" || t == "no" || t == "off") return false;
  return std::nullopt;
}

// Each line is flushed at once, so whoever reads standard output sees "msg=listening" without
// waiting for a buffer. The level text is "" when --log-level is absent.
std::shared_ptr<Logger> stdoutLogger(const std::string& level) {
  return std::make_shared<Logger>(parseLogLevel(level), std::vector<Logger::Sink>{[](std::string_view line) {
                                    std::fwrite(line.data(), 1, line.size(), stdout);
                                    std::fputc('\n', stdout);
                                    std::fflush(stdout);
                                  }});
}

// Returns 1 so a command can end with return fail(...).
int fail(const std::string& message) {
  std::fprintf(stderr, "korvel-server: %s\n", message.c_str());
  return 1;
}

// Every command uses the same default file unless --db is given.
Result<std::unique_ptr<Store>> openStore(const Args& args) {
  return Store::open(option(args, "--db", "korvel-server.db"));
}

// One line from standard input, without echo when it is a terminal.
std::string readPassword() {
  // Echo is turned off and the prompt shown only for a terminal. Piped input is read as is,
  // without a prompt.
  const bool tty = ::isatty(STDIN_FILENO) != 0;
  termios old{};
  if (tty) {
    std::fprintf(stderr, "Password: ");
    std::fflush(stderr);
    ::tcgetattr(STDIN_FILENO, &old);
    // Only ECHO is cleared, so line input still ends at Enter.
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::string line;
  std::getline(std::cin, line);
  // Restores the saved mode and prints the newline that the unechoed Enter did not.
  if (tty) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &old);
    std::fprintf(stderr, "\n");
  }
  // Drops a trailing CR, so a password piped from CRLF text matches the same password typed later.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Expects exactly "user add EMAIL", which is three positionals. The address check is only
// non-empty with an '@'. The password is read before the database is opened, so end of input fails
// as "empty password". A duplicate address fails in the store with "user already exists".
int userAdd(const Args& args) {
  if (args.positional.size() != 3) return fail("usage: korvel-server user add EMAIL");
  const std::string email = trim(args.positional[2]);
  if (email.empty() || email.find('@') == std::string::npos) return fail("not an e-mail address: " + email);
  const std::string password = readPassword();
  if (password.empty()) return fail("empty password");
  auto store = openStore(args);
  if (!store) return fail(store.error().text());
  if (auto st = (*store)->addUser(email, password); !st) return fail(st.error().text());
  std::printf("user added: %s\n", email.c_str());
  return 0;
}

// Every flag is parsed before the database is opened. A flag that is not given leaves its optional
// empty, and the store then keeps that column unchanged.
int policySet(const Args& args) {
  if (args.positional.size() != 3) return fail("usage: korvel-server policy set EMAIL [--flag=BOOL ...]");
  PolicyChange change;
  // Pairs each option name with the field it fills, so the loop treats all four alike.
  const std::pair<const char*, std::optional<bool>*> flags[] = {
      {"--require-confirmation", &change.requireConfirmation},
      {"--allow-file-transfer", &change.allowFileTransfer},
      {"--allow-chat", &change.allowChat},
      {"--allow-clipboard-text", &change.allowClipboardText},
  };
  for (const auto& [name, slot] : flags) {
    auto it = args.options.find(name);
    if (it == args.options.end()) continue;
    auto value = parseBool(it->second);
    if (!value) return fail(format("%s: not a boolean: %q", name, it->second));
    *slot = *value;
  }
  auto store = openStore(args);
  if (!store) return fail(store.error().text());
  // Addresses are compared case-insensitively because the users.email column is COLLATE NOCASE.
  auto user = (*store)->userByEmail(trim(args.positional[2]));
  if (!user) return fail(user.error().text());
  if (auto st = (*store)->setPolicy(*user, change); !st) return fail(st.error().text());
  // The policy is read back after the update, so the printed line shows the values now in effect,
  // including those not changed.
  auto p = (*store)->policy(*user);
  if (!p) return fail(p.error().text());
  std::printf("policy of %s: require_confirmation=%s allow_file_transfer=%s allow_chat=%s allow_clipboard_text=%s\n",
              trim(args.positional[2]).c_str(), p->requireConfirmation ? "true" : "false",
              p->allowFileTransfer ? "true" : "false", p->allowChat ? "true" : "false",
              p->allowClipboardText ? "true" : "false");
  return 0;
}

// Expects "bundle EMAIL", which is two positionals. Without --public-url the saved "public_url"
// setting is used. A missing setting reads as "", which ends in the "no public address" failure.
int bundle(const Args& args) {
  if (args.positional.size() != 2) return fail("usage: korvel-server bundle EMAIL --public-url URL");
  auto store = openStore(args);
  if (!store) return fail(store.error().text());
  std::string publicURL = option(args, "--public-url");
  if (publicURL.empty()) {
    auto saved = (*store)->setting("public_url");
    if (!saved) return fail(saved.error().text());
    publicURL = *saved;
  }
  const std::string apiURL = account::normalizeAPIURLInput(publicURL);
  auto u = parseURL(apiURL);
  if (apiURL.empty() || !u || trim(u->host).empty()) {
    return fail("no public address: pass --public-url https://HOST:PORT");
  }
  const std::string email = trim(args.positional[1]);
  auto user = (*store)->userByEmail(email);
  if (!user) return fail(user.error().text());
  // Each run stores one more key. Earlier keys for the account stay valid because issueAPIKey only
  // inserts.
  auto key = (*store)->issueAPIKey(*user);
  if (!key) return fail(key.error().text());

  // The same addresses the client derives from the API address at sign-in.
  const std::string signalling = (equalFold(u->scheme, "https") ? "wss://" : "ws://") + u->host + "/ws";
  // The STUN address is chosen in order: the option, then the saved "stun_url" (a read error is
  // ignored), then "stun:" plus the hostname and port 3478.
  std::string stun = trim(option(args, "--stun-url"));
  if (stun.empty()) {
    auto saved = (*store)->setting("stun_url");
    if (saved) stun = *saved;
  }
  if (stun.empty()) stun = "stun:" + trim(u->hostname()) + ":3478";

  // ordered_json keeps insertion order, so the fields print as written here. "insecure_tls"
  // appears only when the flag was given.
  nlohmann::ordered_json out;
  out["api_url"] = apiURL;
  out["api_key"] = *key;
  out["user_email"] = email;
  out["signalling_url"] = signalling;
  out["stun_url"] = stun;
  if (args.options.count("--insecure-tls") != 0) out["insecure_tls"] = true;
  // Indented by 2, and invalid UTF-8 in any string is replaced instead of throwing.
  std::printf("%s\n", out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
  return 0;
}

// Every option is checked before the database is opened. Each number must parse and be at least 1.
// Absent options keep the ServiceOptions defaults: ping every 20 s, 10 prompts per 600 s.
int serve(const Args& args) {
  ServiceOptions options;
  options.listen = option(args, "--listen");
  if (options.listen.empty()) return fail("--listen HOST:PORT is required");
  options.tlsCert = option(args, "--tls-cert");
  options.tlsKey = option(args, "--tls-key");
  // Either both files or neither; giving only one is rejected.
  if (options.tlsCert.empty() != options.tlsKey.empty()) return fail("--tls-cert and --tls-key go together");
  if (auto v = option(args, "--ping-interval"); !v.empty()) {
    auto n = parseInt(v);
    if (!n || *n < 1) return fail("--ping-interval: not a positive number of seconds");
    options.pingInterval = std::chrono::seconds(*n);
  }
  if (auto v = option(args, "--prompt-limit"); !v.empty()) {
    auto n = parseInt(v);
    if (!n || *n < 1) return fail("--prompt-limit: not a positive number");
    options.hub.promptLimit = static_cast<int>(*n);
  }
  if (auto v = option(args, "--prompt-window"); !v.empty()) {
    auto n = parseInt(v);
    if (!n || *n < 1) return fail("--prompt-window: not a positive number of seconds");
    options.hub.promptWindow = std::chrono::seconds(*n);
  }
  auto logger = stdoutLogger(option(args, "--log-level"));
  auto store = openStore(args);
  if (!store) return fail(store.error().text());
  // Saves the trimmed addresses as settings so that a later "bundle" without these options reuses
  // them. An empty option leaves the saved value alone.
  for (const char* name : {"--public-url", "--stun-url"}) {
    if (auto v = trim(option(args, name)); !v.empty()) {
      const std::string setting = std::string(name) == "--public-url" ? "public_url" : "stun_url";
      if (auto st = (*store)->setSetting(setting, v); !st) return fail(st.error().text());
    }
  }
  // Blocks until SIGINT or SIGTERM, and its result becomes the exit status.
  return runService(**store, logger, options);
}

}  // namespace

// Exit status 2 means bad usage. "--help" anywhere wins over any command. No command, or "serve",
// starts the server. For "user add" and "policy set" only the first two words are matched here,
// and each command checks its own argument count.
int main(int argc, char** argv) {
  std::string problem;
  auto args = parseArgs(argc, argv, &problem);
  if (!args) {
    std::fprintf(stderr, "korvel-server: %s\n\n%s", problem.c_str(), kUsage);
    return 2;
  }
  if (args->options.count("--help") != 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const auto& pos = args->positional;
  if (pos.empty() || pos[0] == "serve") return serve(*args);
  if (pos[0] == "user" && pos.size() >= 2 && pos[1] == "add") return userAdd(*args);
  if (pos[0] == "policy" && pos.size() >= 2 && pos[1] == "set") return policySet(*args);
  if (pos[0] == "bundle") return bundle(*args);
  std::fprintf(stderr, "korvel-server: unknown command %s\n\n%s", pos[0].c_str(), kUsage);
  return 2;
}

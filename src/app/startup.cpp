#include "app/startup.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <semaphore>
#include <thread>
#include <typeinfo>

#include "app/identifiers.h"
#include "app/options.h"
#include "app/wiring.h"
#include "core/strings.h"

namespace korvel {

namespace {

void writeStderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Turns SIGINT and SIGTERM into a stop request. The signals stay blocked in
// every thread; this one takes them with sigwait, so no work happens inside a
// signal handler.
void startSignalThread(std::stop_source mainContext) {
  std::thread([mainContext]() mutable {
    const sigset_t set = stopSignals();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) mainContext.request_stop();
    }
  }).detach();
}

// "name+0x1c" inside backtrace_symbols' "binary(name+0x1c) [0xaddr]" demangled.
std::string demangleFrame(const char* frame) {
  std::string line(frame);
  const size_t open = line.find('('), plus = line.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return line;
  const std::string mangled = line.substr(open + 1, plus - open - 1);
  int status = 0;
  char* name = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status == 0 && name != nullptr) line.replace(open + 1, mangled.size(), name);
  std::free(name);
  return line;
}

std::string currentStack() {
  void* frames[64];
  const int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (!out.empty()) out += '\n';
    out += symbols != nullptr ? demangleFrame(symbols[i]) : "?";
  }
  std::free(symbols);
  return out;
}

std::string exceptionText(std::exception_ptr ep) {
  if (!ep) return "terminate called without an active exception";
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type != nullptr ? std::string("exception of type ") + type->name() : "unknown exception";
  }
}

// An exception that no frame catches reaches std::terminate before the stack
// is unwound, so the trace still shows where it was thrown.
[[noreturn]] void onTerminate() {
  const std::string what = exceptionText(std::current_exception());
  processLogger()->error("panic", {{"panic", what}, {"stack", currentStack()}});
  std::_Exit(1);
}

// Waits until mainContext is stopped.
void waitForStop(const std::stop_source& mainContext) {
  std::binary_semaphore done(0);
  std::stop_callback wake(mainContext.get_token(), [&done] { done.release(); });
  done.acquire();
}

void saveStartupChange(StartupValues& v, const char* failure) {
  if (trim(v.configPath).empty()) return;
  if (Status st = SaveAppConfig(v.configPath, v.config); !st) v.logger->warn(failure, {{"error", st.error()}});
}

}  // namespace

std::string CleanDeviceCode(std::string_view stored) {
  std::string out;
  for (const auto& part : fields(stored)) out += part;
  return out;
}

void BlockStopSignals() {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void InstallFaultHandler() { std::set_terminate(onTerminate); }

int RunKorvel(const std::vector<std::string>& args) {
  // Lives until the process ends; the wiring and every task reach it by reference.
  static StartupValues v;

  // 1. Bootstrap logger for the records of the template upgrade and the bundle import.
  auto bootstrap = NewLoggerNamed("info", "korvel");
  setProcessLogger(bootstrap);
  v.logger = bootstrap;

  // 2-3. Options.
  const ParsedOptions parsed = ParseOptions(args);
  if (parsed.outcome == ParsedOptions::Outcome::Help) {
    writeStderr(OptionsUsage("korvel"));
    return parsed.exitStatus();
  }
  if (parsed.outcome == ParsedOptions::Outcome::Invalid) {
    writeStderr(parsed.error + "\n" + OptionsUsage("korvel"));
    return parsed.exitStatus();
  }
  const Options& opts = parsed.options;

  // 4. Configuration.
  Status loadStatus;
  if (!trim(opts.config).empty()) {
    v.configPath = opts.config;
    auto loaded = LoadAppConfig(opts.config);
    if (loaded) v.config = std::move(*loaded);
    else loadStatus = loaded.error();
  } else {
    FoundConfig found = LoadFirstConfig(DefaultConfigPaths());
    v.configPath = found.path;
    v.config = std::move(found.config);
    loadStatus = found.status;
  }

  // 5. Recovery.
  if (!loadStatus) {
    std::string recoveryPath = trim(v.configPath);
    if (recoveryPath.empty()) recoveryPath = trim(opts.config);
    if (!recoveryPath.empty()) {
      RecoveredConfig rec = RecoverAppConfig(recoveryPath);
      if (!rec.status) {
        writeStderr("не удалось восстановить config: " + rec.status.error().text() + "\n");
      } else {
        writeStderr("config восстановлен из шаблона: " + rec.source + "\n");
        auto loaded = LoadAppConfig(recoveryPath);
        v.configPath = recoveryPath;
        if (loaded) {
          v.config = std::move(*loaded);
          loadStatus = {};
        } else {
          loadStatus = loaded.error();
        }
      }
    }
    if (!loadStatus) {
      writeStderr("не удалось загрузить config: " + loadStatus.error().text() + "\n" +
                  "путь config: " + recoveryPath + "\n" +
                  "логи: " + joinPath(LogDir(), "korvel.log") + "\n");
      return 1;
    }
  }

  const bool haveConfigFile = !trim(v.configPath).empty();

  // 6. Upgrade from the template beside the executable.
  if (haveConfigFile) {
    if (auto tmpl = LoadConfigTemplateFromExeDir(); tmpl && ApplyAppConfigTemplate(v.config, tmpl->config)) {
      if (Status st = SaveAppConfig(v.configPath, v.config); !st) {
        bootstrap->warn("failed to upgrade config from template", {{"error", st.error()}, {"template", tmpl->path}});
      } else {
        bootstrap->info("upgraded config from template", {{"template", tmpl->path}, {"path", v.configPath}});
      }
    }
  }

  // 7. Bundle handed out by the account portal.
  if (haveConfigFile) ImportConfigBundle(v.configPath, v.config, *bootstrap);

  // 8. Effective settings.
  EffectiveSettings eff = ResolveSettings(opts, v.config);
  v.common = std::move(eff.common);
  v.uiBind = std::move(eff.uiBind);
  v.openBrowser = eff.openBrowser;
  v.streamDisplay = eff.streamDisplay;
  v.streamFPS = eff.streamFPS;
  v.streamQuality = eff.streamQuality;
  v.streamMaxWidth = eff.streamMaxWidth;

  // 9. Final logger.
  v.logger = NewLoggerNamed(v.common.LogLevel, "korvel");
  setProcessLogger(v.logger);
  if (haveConfigFile) v.logger->info("loaded config", {{"path", v.configPath}});
  else v.logger->info("using built-in config defaults");

  // 10. mainContext.
  startSignalThread(v.mainContext);

  // 11. Device code: the stored text stays as it is, the code in use is its digits.
  v.deviceCode = CleanDeviceCode(v.config.DeviceCode);
  if (v.deviceCode.empty()) {
    v.deviceCode = GenerateNumericCode(9).value();
    v.config.DeviceCode = v.deviceCode;
    saveStartupChange(v, "failed to persist device_code in config");
  }

  // 12. Device identifier.
  v.deviceID = trim(v.config.DeviceID);
  if (v.deviceID.empty() || !ParseUUID(v.deviceID)) {
    v.deviceID = FormatUUID(NewRandomUUID());
    v.config.DeviceID = v.deviceID;
    saveStartupChange(v, "failed to persist device_id in config");
  }

  // 13. Account values and the temporary password.
  v.apiURL = trim(v.config.APIURL);
  v.apiKey = trim(v.config.APIKey);
  v.userEmail = trim(v.config.UserEmail);
  v.tempPassword = GenerateNumericCode(6).value();
  v.common.APIKey = v.apiKey;

  // 14. Shared state, UI server, actions, browser.
  if (Status st = runWiring(v); !st) {
    v.logger->error("start-up failed", {{"error", st.error()}});
    return 1;
  }

  // 15. Serve until told to stop. Every task hangs off mainContext; none is
  // waited for.
  waitForStop(v.mainContext);
  std::_Exit(0);
}

}  // namespace korvel

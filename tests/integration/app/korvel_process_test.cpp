// Runs the real korvel executable in a private working directory with its own
// PROGRAMDATA and checks what it prints, logs and writes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "app/config.h"
#include "app/identifiers.h"
#include "core/strings.h"
#include "core/subprocess.h"
#include "support.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One run of korvel with stdout and stderr collected in the background.
class KorvelRun {
 public:
  // Starts the process and two reader threads at once. The threads must exist before output fills
  // a pipe, or korvel could block on a full pipe.
  KorvelRun(const std::string& exe, const std::string& cwd, const std::string& programData,
            const std::vector<std::string>& args) {
    ProcessOptions o;
    // env changes the working directory and then execs korvel in place, so
    // the pid is korvel's.
    o.argv = {"/usr/bin/env", "-C", cwd, exe};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.stdoutMode = ProcessOptions::Stream::Pipe;
    o.stderrMode = ProcessOptions::Stream::Pipe;
    // PROGRAMDATA points at the test's private directory, so the app keeps its data and its log
    // there.
    o.extraEnv = {"PROGRAMDATA=" + programData};
    auto p = Process::start(o);
    if (!p) throw std::runtime_error(p.error().text());
    proc_ = std::move(*p);
    // Each pipe gets its own thread, so a full stderr cannot stall the reading of stdout, or the
    // reverse.
    readers_.emplace_back([this] { drain(proc_->stdoutFd(), out_); });
    readers_.emplace_back([this] { drain(proc_->stderrFd(), err_); });
  }

  // Closing the process lets the pipes reach end of file, so the readers return and the joins
  // finish. If finishReading already ran, readers_ is empty and nothing is joined twice.
  ~KorvelRun() {
    proc_->close();
    for (auto& t : readers_) t.join();
  }

  // Returns a copy taken under the lock, because the reader threads append to these strings while
  // the process runs.
  std::string out() const {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string err() const {
    std::lock_guard lock(mu_);
    return err_;
  }

  bool waitForOut(const std::string& text) {
    // Polls the whole output collected so far. The text may therefore arrive split across several
    // reads.
    return testing::waitFor([&] { return out().find(text) != std::string::npos; });
  }

  // The pid is korvel's own, because env execs it in place. The signal therefore reaches the app
  // and not a wrapper.
  void signal(int sig) { ::kill(proc_->pid(), sig); }

  // The exit status, or -1 when the process did not end in time (it is then
  // killed) or ended by a signal.
  int exitStatus(std::chrono::seconds limit = 10s) {
    // The wait runs on another thread so that a time limit can be put on it.
    auto done = std::async(std::launch::async, [this] { return proc_->wait(); });
    if (done.wait_for(limit) != std::future_status::ready) {
      // After a timeout the process is killed, and the pending wait is drained before returning,
      // so the async thread has finished.
      proc_->kill();
      done.wait();
      return -1;
    }
    const Status st = done.get();
    // A successful wait means exit status 0. Otherwise the number is read from an error text of
    // the form "exit status N".
    if (st) return 0;
    int code = -1;
    // Any other error text, for example the one for a death by a signal, yields -1.
    if (std::sscanf(st.error().text().c_str(), "exit status %d", &code) != 1) return -1;
    return code;
  }

  // Waits until both pipes are closed, so that out() and err() are complete.
  void finishReading() {
    for (auto& t : readers_) {
      if (t.joinable()) t.join();
    }
    // Clearing the threads leaves nothing for the destructor to join again.
    readers_.clear();
  }

 private:
  void drain(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      // A read cut short by a signal is retried. Zero (end of file) or any other error ends the
      // thread.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      // The lock covers only the append, so out() and err() are never kept waiting while a read
      // blocks.
      std::lock_guard lock(mu_);
      into.append(buf, static_cast<size_t>(n));
    }
  }

  std::unique_ptr<Process> proc_;
  // This is mutable so that the const accessors can lock it.
  mutable std::mutex mu_;
  std::string out_, err_;
  std::vector<std::thread> readers_;
};

class KorvelProcess : public ::testing::Test {
 protected:
  // Creates both directories before each run, so korvel always starts in an existing, empty
  // working directory.
  void SetUp() override {
    fs::create_directories(cwd());
    fs::create_directories(programData());
  }
  std::string cwd() const { return dir_.file("work"); }
  std::string programData() const { return dir_.file("pd"); }
  // This is where the app writes its log file, under the private PROGRAMDATA.
  std::string logFile() const { return programData() + "/KORVEL/logs/korvel.log"; }
  // Every run serves its UI on a free port and opens no browser, so that runs
  // in parallel never compete for the default port or start xdg-open.
  std::unique_ptr<KorvelRun> run(const std::vector<std::string>& args, const std::string& exe = KORVEL_EXE) {
    // These two options come first, so that the arguments given by a test follow them.
    std::vector<std::string> all{"--ui-bind=127.0.0.1:0", "--open-browser=false"};
    all.insert(all.end(), args.begin(), args.end());
    return std::make_unique<KorvelRun>(exe, cwd(), programData(), all);
  }
  // Stops a serving korvel with SIGTERM and expects status 0.
  void stop(KorvelRun& r) {
    r.signal(SIGTERM);
    // Streams stderr into the failure message, so a bad exit shows its reason.
    EXPECT_EQ(r.exitStatus(), 0) << r.err();
    // Reading must finish before err() or out() is checked, or the text may be incomplete.
    r.finishReading();
  }
  AppConfig savedConfig(const std::string& path) {
    auto cfg = LoadAppConfig(path);
    // A file that fails to load is reported as a test failure, and defaults are returned so that
    // the later checks still run.
    EXPECT_TRUE(cfg) << (cfg ? "" : cfg.error().text());
    return cfg ? *cfg : AppConfig{};
  }

  testing::TempDir dir_;
};

mode_t fileMode(const std::string& path) {
  struct stat st {};
  // Keeps only the permission bits. It returns 0 when stat fails, so a missing file never passes
  // the 0600 check.
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST_F(KorvelProcess, BuiltInDefaultsServeUntilSignalled) {
  // Runs korvel twice in the same directories, once for each signal. Both must end with status 0
  // and empty stderr.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    auto r = run({});
    ASSERT_TRUE(r->waitForOut("level=INFO msg=\"using built-in config defaults\"\n")) << r->out() << r->err();
    r->signal(sig);
    EXPECT_EQ(r->exitStatus(), 0) << r->err();
    r->finishReading();
    EXPECT_EQ(r->err(), "");
    // No configuration is written anywhere; only the log.
    EXPECT_TRUE(fs::is_empty(cwd()));
    EXPECT_FALSE(fs::exists(programData() + "/KORVEL/config.json"));
  }
  // Both runs appended to the same log (beside the UI server's own records).
  const std::string log = testing::readFile(logFile());
  const std::string first = "msg=\"using built-in config defaults\"";
  EXPECT_NE(log.find(first), std::string::npos) << log;
  // The second search starts just past the first match, so it succeeds only if the record was
  // written twice.
  EXPECT_NE(log.find(first, log.find(first) + 1), std::string::npos) << log;
}

TEST_F(KorvelProcess, OptionErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string errStart;
  };
  const Case cases[] = {
      {{"--help"}, 0, "Usage of korvel:\n  -config string\n"},
      {{"-h", "--bogus"}, 0, "Usage of korvel:\n"},
      {{"--bogus"}, 2, "flag provided but not defined: -bogus\nUsage of korvel:\n"},
      {{"--stream-fps=fast"}, 2, "invalid value \"fast\" for flag -stream-fps: parse error\nUsage of korvel:\n"},
      {{"--config"}, 2, "flag needs an argument: -config\n"},
  };
  // Every case prints the usage text, including the full flag list, on stderr, and nothing on
  // stdout.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = run(c.args);
    EXPECT_EQ(r->exitStatus(), c.status);
    r->finishReading();
    // rfind at position 0 checks that stderr starts with the expected text.
    EXPECT_EQ(r->err().rfind(c.errStart, 0), 0u) << r->err();
    EXPECT_NE(r->err().find("  -stream-max-width int\n    \tmax stream width in pixels (default 0)\n"),
              std::string::npos);
    EXPECT_EQ(r->out(), "");
  }
}

TEST_F(KorvelProcess, MissingConfigFileIsCreatedFromDefaults) {
  // The relative path is resolved against the working directory, and its missing parent folders
  // are created.
  auto r = run({"--config", "sub/dir/korvel.json"});
  const std::string path = cwd() + "/sub/dir/korvel.json";
  // The log shows the config path exactly as it was given on the command line.
  ASSERT_TRUE(r->waitForOut("msg=\"loaded config\" path=sub/dir/korvel.json\n")) << r->out() << r->err();
  // The device code and identifier are drawn and saved right after.
  ASSERT_TRUE(testing::waitFor([&] {
    auto cfg = LoadAppConfig(path);
    return cfg && !cfg->DeviceCode.empty() && !cfg->DeviceID.empty();
  }));
  stop(*r);
  EXPECT_EQ(r->err(), "config восстановлен из шаблона: built-in defaults\n");
  const AppConfig cfg = savedConfig(path);
  EXPECT_TRUE(std::regex_match(cfg.DeviceCode, std::regex("[0-9]{9}"))) << cfg.DeviceCode;
  EXPECT_TRUE(ParseUUID(cfg.DeviceID)) << cfg.DeviceID;
  // With the two drawn values cleared, the saved file must equal the defaults field for field.
  AppConfig rest = cfg;
  rest.DeviceCode.clear();
  rest.DeviceID.clear();
  EXPECT_EQ(rest, DefaultAppConfig());
  // The saved config is readable by its owner only.
  EXPECT_EQ(fileMode(path), 0600u);
}

TEST_F(KorvelProcess, UnrecoverableConfigPrintsThreeLinesAndExits1) {
  testing::writeFile(cwd() + "/plain-file", "x");
  struct Case {
    const char* name;
    std::string config;
  };
  // One path cannot be created because its parent is a regular file. The other has a 305-byte file
  // name, which is longer than common Linux file systems allow.
  const Case cases[] = {
      {"parent is a regular file", "plain-file/korvel.json"},
      {"name too long to create", std::string(300, 'k') + ".json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run({"--config", c.config});
    EXPECT_EQ(r->exitStatus(), 1);
    r->finishReading();
    const std::string err = r->err();
    // regex_match must cover the whole of stderr, so exactly these lines must appear and nothing
    // else. The two groups capture the config path and the log path.
    const std::regex want("не удалось восстановить config: [^\n]+\n"
                          "не удалось загрузить config: [^\n]+\n"
                          "путь config: ([^\n]+)\n"
                          "логи: ([^\n]+)\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(err, m, want)) << err;
    EXPECT_EQ(m[1].str(), c.config);
    EXPECT_EQ(m[2].str(), logFile());
    EXPECT_EQ(r->out(), "");
  }
}

TEST_F(KorvelProcess, DeviceCodeWithSpacesKeepsItsTextAndSecretsStayOutOfTheLog) {
  const std::string path = cwd() + "/korvel.json";
  AppConfig cfg = DefaultAppConfig();
  // The spaces and the braced, upper-case identifier must survive, because the file is checked
  // below to be byte-for-byte unchanged.
  cfg.DeviceCode = "  123 456 789 ";
  cfg.DeviceID = "{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}";
  cfg.APIKey = "secret-api-key-1";
  cfg.TURNPass = "secret-turn-pass-2";
  cfg.LogLevel = "error";  // the option below must win
  ASSERT_TRUE(SaveAppConfig(path, cfg));
  const std::string before = testing::readFile(path);

  // Found as the working directory's korvel.json, without --config.
  auto r = run({"--log-level=debug", "--turn-pass", "secret-option-3", "--jwt=secret-jwt-4"});
  ASSERT_TRUE(r->waitForOut("level=INFO msg=\"loaded config\" path=korvel.json\n")) << r->out() << r->err();
  stop(*r);
  EXPECT_EQ(r->err(), "");
  // The file is not rewritten. So the spaced device code and the braced identifier are both
  // accepted as they are.
  EXPECT_EQ(testing::readFile(path), before);

  const std::string out = r->out();
  // The log file holds exactly what was printed on stdout.
  EXPECT_EQ(testing::readFile(logFile()), out);
  // Each non-empty line must be a full record with a millisecond timestamp, a zone, a known level
  // and a message.
  const std::regex record(R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=(DEBUG|INFO|WARN|ERROR) msg=.*)");
  size_t lines = 0;
  for (const auto& line : split(out, '\n')) {
    if (line.empty()) continue;
    ++lines;
    EXPECT_TRUE(std::regex_match(line, record)) << line;
  }
  // At least the INFO "loaded config" line must be present. That line would be missing if the
  // config's "error" level had won over --log-level=debug.
  EXPECT_GE(lines, 1u);
  for (const char* secret : {"secret-api-key-1", "secret-turn-pass-2", "secret-option-3", "secret-jwt-4"}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
  }
}

TEST_F(KorvelProcess, InvalidDeviceIdIsReplacedAndSaved) {
  const std::string path = cwd() + "/c.json";
  AppConfig cfg = DefaultAppConfig();
  cfg.DeviceCode = "555000111";
  cfg.DeviceID = "not-a-uuid";
  ASSERT_TRUE(SaveAppConfig(path, cfg));
  // This uses the single-argument "-config=path" form instead of a separate value.
  auto r = run({"-config=" + path});
  ASSERT_TRUE(testing::waitFor([&] {
    auto saved = LoadAppConfig(path);
    return saved && saved->DeviceID != "not-a-uuid";
  })) << r->out() << r->err();
  stop(*r);
  const AppConfig saved = savedConfig(path);
  // The replacement is a lower-case version 4 UUID: its third group starts with 4 and its fourth
  // with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(saved.DeviceID, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << saved.DeviceID;
  // Only the identifier is replaced. The valid device code stays as it was.
  EXPECT_EQ(saved.DeviceCode, "555000111");
}

TEST_F(KorvelProcess, InvalidFirstCandidateIsRenamedAndReplaced) {
  const std::string first = programData() + "/KORVEL/config.json";
  const std::string second = programData() + "/Lumenfold/config.json";
  // The comma expression creates the folder first and then passes the path of the first candidate
  // to writeFile. The file written there is not valid JSON.
  testing::writeFile((fs::create_directories(programData() + "/KORVEL"), first), "{\"api_url\": oops");
  fs::create_directories(programData() + "/Lumenfold");
  AppConfig valid = DefaultAppConfig();
  valid.APIURL = "https://second.example";
  ASSERT_TRUE(SaveAppConfig(second, valid));
  const std::string secondBefore = testing::readFile(second);

  auto r = run({});
  // The first candidate is still used, not the valid second one, once the broken file has been set
  // aside.
  ASSERT_TRUE(r->waitForOut("msg=\"loaded config\" path=" + first + "\n")) << r->out() << r->err();
  ASSERT_TRUE(testing::waitFor([&] {
    auto cfg = LoadAppConfig(first);
    return cfg && !cfg->DeviceID.empty();
  }));
  stop(*r);
  EXPECT_EQ(r->err(), "config восстановлен из шаблона: built-in defaults\n");
  // The first candidate is recreated from built-in defaults, whose API URL is empty, and the
  // second candidate is not read from or changed.
  EXPECT_EQ(savedConfig(first).APIURL, "");
  EXPECT_EQ(testing::readFile(second), secondBefore);
  std::vector<std::string> bad;
  for (const auto& e : fs::directory_iterator(programData() + "/KORVEL")) {
    if (e.path().filename().string().rfind("config.json.bad-", 0) == 0) bad.push_back(e.path().string());
  }
  ASSERT_EQ(bad.size(), 1u);
  // Exactly one backup is kept, with the broken content unchanged and a name suffix of eight
  // digits, a dash and six digits.
  EXPECT_TRUE(std::regex_match(bad[0], std::regex(R"(.*/config\.json\.bad-\d{8}-\d{6})"))) << bad[0];
  EXPECT_EQ(testing::readFile(bad[0]), "{\"api_url\": oops");
}

TEST_F(KorvelProcess, BundleIsMergedAtStartup) {
  const std::string path = cwd() + "/korvel.json";
  AppConfig cfg = DefaultAppConfig();
  cfg.DeviceCode = "111222333";
  cfg.DeviceID = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  cfg.SignallingURL = "wss://mine";
  ASSERT_TRUE(SaveAppConfig(path, cfg));
  testing::writeFile(cwd() + "/config.bundle.json",
                     R"({"api_key":" secret-bundle-key ","signalling_url":"wss://theirs","api_url":"https://acct"})");
  auto r = run({});
  ASSERT_TRUE(r->waitForOut("level=INFO msg=\"applied bundle config\" path=korvel.json\n")) << r->out() << r->err();
  ASSERT_TRUE(r->waitForOut("msg=\"loaded config\"")) << r->out();
  stop(*r);
  const AppConfig saved = savedConfig(path);
  // The padding on the bundle key is trimmed when it is merged.
  EXPECT_EQ(saved.APIKey, "secret-bundle-key");
  EXPECT_EQ(saved.APIURL, "https://acct");
  // The signalling URL already in the file wins over the bundle's value, while the API key and API
  // URL are taken from the bundle.
  EXPECT_EQ(saved.SignallingURL, "wss://mine");
  // The bundle file is removed after it is merged, so it is applied only once.
  EXPECT_FALSE(fs::exists(cwd() + "/config.bundle.json"));
  EXPECT_EQ(r->out().find("secret-bundle-key"), std::string::npos);
}

// A copy of the executable with a template beside it.
class KorvelWithTemplate : public KorvelProcess {
 protected:
  // The copied executable finds config.default.json beside itself. The template sets a display, an
  // FFmpeg path with padding, and a key.
  void SetUp() override {
    KorvelProcess::SetUp();
    fs::create_directories(binDir());
    fs::copy_file(KORVEL_EXE, exe());
    AppConfig tmpl = DefaultAppConfig();
    tmpl.SignallingURL = "wss://template.example/ws";
    tmpl.APIKey = "secret-template-key";
    tmpl.Host.StreamDisplay = 1;
    tmpl.Host.FFmpegPath = " /opt/ffmpeg/bin/ffmpeg ";
    ASSERT_TRUE(SaveAppConfig(templatePath(), tmpl));
  }
  std::string binDir() const { return dir_.file("bin"); }
  std::string exe() const { return binDir() + "/korvel"; }
  std::string templatePath() const { return binDir() + "/config.default.json"; }
};

TEST_F(KorvelWithTemplate, UpgradesAnExistingFile) {
  const std::string path = cwd() + "/korvel.json";
  AppConfig cfg = DefaultAppConfig();
  cfg.DeviceCode = "111222333";
  cfg.DeviceID = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  ASSERT_TRUE(SaveAppConfig(path, cfg));
  auto r = run({"--config", path}, exe());
  // The log names both the template found beside the copied executable and the upgraded file.
  ASSERT_TRUE(r->waitForOut("level=INFO msg=\"upgraded config from template\" template=" + templatePath() +
                            " path=" + path + "\n"))
      << r->out() << r->err();
  ASSERT_TRUE(r->waitForOut("msg=\"loaded config\"")) << r->out();
  stop(*r);
  const AppConfig saved = savedConfig(path);
  // Values are filled from the template, and the padding on the FFmpeg path is trimmed.
  EXPECT_EQ(saved.SignallingURL, "wss://template.example/ws");
  EXPECT_EQ(saved.Host.StreamDisplay, 1);
  EXPECT_EQ(saved.Host.FFmpegPath, "/opt/ffmpeg/bin/ffmpeg");
  EXPECT_EQ(saved.APIKey, "");  // never from a template
}

TEST_F(KorvelWithTemplate, RecoversAMissingFileFromTheTemplate) {
  const std::string path = cwd() + "/new/korvel.json";
  auto r = run({"--config", path}, exe());
  ASSERT_TRUE(r->waitForOut("msg=\"loaded config\" path=" + path + "\n")) << r->out() << r->err();
  stop(*r);
  // The recovery message on stderr names the template that was used.
  EXPECT_EQ(r->err(), "config восстановлен из шаблона: " + templatePath() + "\n");
  const AppConfig saved = savedConfig(path);
  EXPECT_EQ(saved.APIKey, "secret-template-key");  // the template is written whole
  EXPECT_EQ(saved.Host.StreamDisplay, 1);
  EXPECT_EQ(r->out().find("secret-template-key"), std::string::npos);
}

}  // namespace
}  // namespace korvel

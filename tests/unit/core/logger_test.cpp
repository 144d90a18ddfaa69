/*
 * Covers the logfmt-style logger. formatRecord builds one line from time, level, message and
 * attributes, Logger drops records below its level and hands whole lines to its sinks, and
 * NewLoggerNamed appends to a file under LogDir, which follows PROGRAMDATA. ScopedEnv restores the
 * variable after each test.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "core/logger.h"
#include "support.h"

namespace korvel {
namespace {

TEST(Logger, RecordFormat) {
  struct Case {
    std::string msg;
    std::vector<LogAttr> attrs;
    std::string want;
  };
  const Case cases[] = {
      {"loaded config", {{"path", "/etc/korvel/config.json"}},
       "time=T level=INFO msg=\"loaded config\" path=/etc/korvel/config.json"},
      {"x", {{"error", Error("open a b: denied")}, {"n", 3}, {"ok", true}},
       "time=T level=INFO msg=x error=\"open a b: denied\" n=3 ok=true"},
      {"x", {{"empty", ""}, {"eq", "a=b"}, {"quote", "say \"hi\""}, {"tab", "a\tb"}},
       "time=T level=INFO msg=x empty=\"\" eq=\"a=b\" quote=\"say \\\"hi\\\"\" tab=\"a\\tb\""},
      {"x", {{"bad", std::string("\xff")}, {"ru", "код"}, {"nbsp", "a\xc2\xa0" "b"}},
       "time=T level=INFO msg=x bad=\"\\xff\" ru=код nbsp=\"a\\u00a0b\""},
      // A backslash is printable and stays bare; invisible format characters
      // and C1 controls are quoted and escaped.
      {"x", {{"path", "C:\\KORVEL\\logs"}, {"zwsp", "a\u200b" "b"}, {"c1", "a\u0085" "b"}, {"bell", "\a"}},
       "time=T level=INFO msg=x path=C:\\KORVEL\\logs zwsp=\"a\\u200bb\" c1=\"a\\u0085b\" bell=\"\\x07\""},
      {"x", {{"fps", 14.5}, {"kbps", 1234567.0}, {"third", 1.0 / 3}},
       "time=T level=INFO msg=x fps=14.5 kbps=1234567 third=0.3333333333333333"},
      {"x", {{"args", std::vector<std::string>{"mousemove", "1"}}}, "time=T level=INFO msg=x args=\"[mousemove 1]\""},
  };
  // Floats take the shortest text that reads back the same, so 1234567.0 prints as 1234567. A
  // string vector is bracketed as with %v and quoted because of its space.
  for (const auto& c : cases) EXPECT_EQ(Logger::formatRecord("T", LogLevel::Info, c.msg, c.attrs), c.want);
}

TEST(Logger, LevelNames) {
  struct Case {
    std::string name;
    LogLevel want;
  };
  // Names match whole and ignoring case; anything else, such as a leading space, an empty name or
  // warning, gives Info.
  const Case cases[] = {{"debug", LogLevel::Debug}, {"DEBUG", LogLevel::Debug}, {" debug", LogLevel::Info},
                        {"warn", LogLevel::Warn},   {"warning", LogLevel::Info}, {"Error", LogLevel::Error},
                        {"", LogLevel::Info},       {"info", LogLevel::Info}};
  for (const auto& c : cases) EXPECT_EQ(parseLogLevel(c.name), c.want) << c.name;
}

TEST(Logger, FiltersByLevelAndNeverInterleavesLines) {
  std::vector<std::string> lines;
  std::string buffer;
  // The sink appends to a plain string with no lock of its own, so four threads of 200 warnings
  // each must arrive as exactly 800 complete lines, with the Info record filtered out.
  Logger log(LogLevel::Warn, {[&](std::string_view line) { buffer.append(line); }});
  log.info("dropped");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) log.warn("busy", {{"thread", t}, {"payload", std::string(100, 'a' + t)}});
    });
  }
  for (auto& th : threads) th.join();
  size_t count = 0, start = 0;
  while (start < buffer.size()) {
    const size_t end = buffer.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = buffer.substr(start, end - start);
    EXPECT_NE(line.find(" level=WARN msg=busy thread="), std::string::npos) << line;
    EXPECT_EQ(line.find("dropped"), std::string::npos);
    ++count;
    start = end + 1;
  }
  EXPECT_EQ(count, 800u);
}

TEST(Logger, TimeIsRfc3339WithMillis) {
  std::string line;
  Logger log(LogLevel::Debug, {[&](std::string_view l) { line = l; }});
  log.debug("t");
  // time=2026-12-15T08:18:37.123Z or with +hh:mm
  ASSERT_GE(line.size(), 30u);
  EXPECT_EQ(line.substr(0, 5), "time=");
  EXPECT_EQ(line[9], '-');
  EXPECT_EQ(line[15], 'T');
  EXPECT_EQ(line[24], '.');
  EXPECT_TRUE(line[28] == 'Z' || line[28] == '+' || line[28] == '-') << line;
}

TEST(Logger, LogDirAndFileAppend) {
  testing::TempDir dir;
  {
    // The spaces around the value show that LogDir trims PROGRAMDATA before adding /KORVEL/logs; a
    // value that trims to empty gives the relative path logs.
    testing::ScopedEnv pd("PROGRAMDATA", ("  " + dir.path() + " ").c_str());
    EXPECT_EQ(LogDir(), dir.path() + "/KORVEL/logs");
    auto first = NewLoggerNamed("info", "korvel");
    first->info("one");
    auto second = NewLoggerNamed("info", "korvel");  // appends, never truncates
    second->info("two");
    const std::string content = testing::readFile(dir.path() + "/KORVEL/logs/korvel.log");
    EXPECT_NE(content.find("msg=one"), std::string::npos);
    EXPECT_NE(content.find("msg=two"), std::string::npos);
  }
  testing::ScopedEnv blank("PROGRAMDATA", "  ");
  EXPECT_EQ(LogDir(), "logs");
}

TEST(Logger, OpenLogFileKeepsExistingDirectoryPermissions) {
  testing::TempDir dir;
  const std::string logs = dir.path() + "/KORVEL/logs";
  std::filesystem::create_directories(logs);
  // The directory already exists with mode 0700, so openLogFile must reuse it without widening its
  // permissions.
  std::filesystem::permissions(logs, std::filesystem::perms(0700));
  testing::ScopedEnv pd("PROGRAMDATA", dir.path().c_str());
  auto fd = openLogFile("korvel");
  ASSERT_TRUE(fd) << fd.error().text();
  ::close(*fd);
  EXPECT_EQ(std::filesystem::status(logs).permissions(), std::filesystem::perms(0700));
  struct stat st {};
  ASSERT_EQ(::stat((logs + "/korvel.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0022, 0u);  // 0644 at most
}

TEST(Logger, UnwritableLogDirStillLogsToStdout) {
  testing::TempDir dir;
  // A regular file named KORVEL blocks the log directory, so openLogFile fails, yet NewLoggerNamed
  // still returns a usable logger.
  testing::writeFile(dir.file("KORVEL"), "a file where the folder should be");
  testing::ScopedEnv pd("PROGRAMDATA", dir.path().c_str());
  EXPECT_FALSE(openLogFile("korvel"));
  auto log = NewLoggerNamed("info", "korvel");
  ASSERT_NE(log, nullptr);
  log->info("still works");
}

}  // namespace
}  // namespace korvel

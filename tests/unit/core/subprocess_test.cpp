/*
 * Exercises the child process helpers. lookPath resolves a program through PATH, runCollect runs a
 * command to completion into one output string under a timeout and an optional stop token, and
 * Process gives pipes to a running child. Failures come back as Error values whose text must match
 * the wording checked here.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "core/cancel.h"
#include "core/subprocess.h"
#include "support.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;

TEST(LookPath, FindsProgramsAndReportsMissingOnes) {
  auto sh = lookPath("sh");
  ASSERT_TRUE(sh) << sh.error().text();
  EXPECT_EQ(sh->front(), '/');
  auto missing = lookPath("korvel-no-such-program");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "exec: \"korvel-no-such-program\": executable file not found in $PATH");
  EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));

  testing::ScopedEnv emptyPath("PATH", "");
  EXPECT_FALSE(lookPath("sh"));
}

TEST(RunCollect, OutcomesTable) {
  struct Case {
    std::vector<std::string> argv;
    std::chrono::milliseconds timeout;
    std::string wantError;  // empty: success
    std::string wantOutput;
  };
  // stdout and stderr land in the same string in write order, and a nonzero exit still returns
  // what was printed. The 100 ms timeout kills sleep and is reported as signal: killed, and a
  // missing program fails with no output.
  const Case cases[] = {
      {{"sh", "-c", "echo out; echo err >&2"}, 5s, "", "out\nerr\n"},
      {{"sh", "-c", "echo partial; exit 3"}, 5s, "exit status 3", "partial\n"},
      {{"sleep", "30"}, 100ms, "signal: killed", ""},
      {{"korvel-no-such-program"}, 5s, "exec: \"korvel-no-such-program\": executable file not found in $PATH", ""},
  };
  for (const auto& c : cases) {
    std::string out;
    const auto started = std::chrono::steady_clock::now();
    Status st = runCollect(c.argv, c.timeout, {}, &out);
    // This bound is far below the 30 s sleep, so it proves the timeout ended the child rather than
    // waiting it out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    if (c.wantError.empty()) {
      EXPECT_TRUE(st.ok()) << c.argv[0] << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st.ok()) << c.argv[0];
      EXPECT_EQ(st.error().text(), c.wantError);
    }
    EXPECT_EQ(out, c.wantOutput);
  }
}

TEST(RunCollect, StopTokenKillsTheChild) {
  // The scope stops through its 50 ms deadline, yet runCollect is expected to report that stop as
  // Cancelled.
  CancelScope scope(std::stop_token{}, 50ms);
  std::string out;
  Status st = runCollect({"sleep", "30"}, 30s, scope.token(), &out);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().is(ErrorKind::Cancelled));
}

TEST(Process, PipesBothWaysAndWaitsOnce) {
  auto p = Process::start({.argv = {"cat"},
                           .stdinMode = ProcessOptions::Stream::Pipe,
                           .stdoutMode = ProcessOptions::Stream::Pipe,
                           .stderrMode = ProcessOptions::Stream::Inherit,
                           .extraEnv = {}});
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_TRUE((*p)->writeAll("hello").ok());
  std::uint8_t buf[5];
  ASSERT_TRUE((*p)->readFull(buf).ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "hello");
  (*p)->closeStdin();
  EXPECT_TRUE((*p)->wait().ok());
  EXPECT_TRUE((*p)->wait().ok());  // the first result again, no second waitpid
  (*p)->close();                   // harmless after exit
  // Writing after the child has gone reports an error instead of killing us.
  auto q = Process::start({.argv = {"true"}, .stdinMode = ProcessOptions::Stream::Pipe,
                           .stdoutMode = ProcessOptions::Stream::Null, .stderrMode = ProcessOptions::Stream::Null,
                           .extraEnv = {}});
  ASSERT_TRUE(q);
  (void)(*q)->wait();
  // After wait the child has exited, so writing this 1 MiB string into its stdin must give an
  // error Status while the test process keeps running.
  std::string big(1 << 20, 'x');
  EXPECT_FALSE((*q)->writeAll(big).ok());
}

}  // namespace
}  // namespace korvel

#include "app/startup.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "support.h"

namespace korvel {
namespace {

TEST(Startup, DeviceCodeInUseIsItsDigits) {
  struct Case {
    std::string stored;
    std::string want;
  };
  const Case cases[] = {
      {"123456789", "123456789"},
      {"  123 456 789 ", "123456789"},
      {"123\t456\n789", "123456789"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanDeviceCode(c.stored), c.want) << c.stored;
}

void throwFromWorker() { throw std::runtime_error("worker exploded"); }

// An exception that escapes any thread is logged as "panic" with its text and
// a stack, and the process ends with status 1.
TEST(StartupDeathTest, UncaughtExceptionIsLoggedAsPanic) {
  testing::TempDir dir;
  testing::ScopedEnv pd("PROGRAMDATA", dir.path().c_str());
  EXPECT_EXIT(
      {
        InstallFaultHandler();
        setProcessLogger(NewLoggerNamed("info", "korvel"));
        std::thread(throwFromWorker).join();
      },
      ::testing::ExitedWithCode(1), "");
  const std::string log = testing::readFile(dir.path() + "/KORVEL/logs/korvel.log");
  EXPECT_NE(log.find(" level=ERROR msg=panic panic=\"worker exploded\" stack=\""), std::string::npos) << log;
  EXPECT_NE(log.find("\\n"), std::string::npos) << "stack has several frames: " << log;
}

}  // namespace
}  // namespace korvel

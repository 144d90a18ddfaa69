// The shell's shared state: accessors, notices, chat and the state provider.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "app/state.h"
#include "support.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;

TEST(SharedState, InitialState) {
  auto signedOut = initialAppState("123456789", "654321", "  ", " a@b ", " https://x ");
  EXPECT_EQ(signedOut.Host.SessionID, "123456789");
  EXPECT_EQ(signedOut.Host.ConnectPassword, "654321");
  EXPECT_EQ(signedOut.Host.LastError, "Требуется вход в аккаунт.");
  EXPECT_FALSE(signedOut.Auth.LoggedIn);
  EXPECT_EQ(signedOut.Auth.Email, "a@b");
  EXPECT_EQ(signedOut.Auth.APIURL, "https://x");
  EXPECT_FALSE(signedOut.Policy.Loaded);
  EXPECT_TRUE(signedOut.Policy.RequireConfirmation && signedOut.Policy.AllowFileTransfer &&
              signedOut.Policy.AllowChat && signedOut.Policy.AllowClipboardText);
  // A key without an address still counts as signed in.
  auto signedIn = initialAppState("1", "2", "key", "", "");
  EXPECT_TRUE(signedIn.Auth.LoggedIn);
  EXPECT_EQ(signedIn.Host.LastError, "");
}

TEST(SharedState, PasswordIsTrimmedAndSeparateFromTheState) {
  auto s = std::make_shared<SharedState>(AppState{}, " 111111 ");
  EXPECT_EQ(s->getPassword(), "111111");
  s->setPassword(" 222222\n");
  EXPECT_EQ(s->getPassword(), "222222");
  EXPECT_EQ(s->readState().Host.ConnectPassword, "");
  // A state change may read the password.
  s->updateState([&](AppState& st) { st.Host.ConnectPassword = s->getPassword(); });
  EXPECT_EQ(s->readState().Host.ConnectPassword, "222222");
}

TEST(SharedState, CurrentPolicy) {
  auto s = std::make_shared<SharedState>(initialAppState("1", "2", "", "", ""), "2");
  s->updateState([](AppState& st) { st.Policy = {true, false, false, true, false}; });
  auto p = s->currentPolicy();
  EXPECT_TRUE(p.Loaded);
  EXPECT_FALSE(p.AllowFileTransfer);
  EXPECT_TRUE(p.AllowChat);
}

TEST(SharedState, ToastClearsOnlyItsOwnText) {
  auto s = std::make_shared<SharedState>(AppState{}, "", 300ms);
  s->setToast("   ");
  EXPECT_EQ(s->readState().Toast, "");
  s->setToast(" first ");
  EXPECT_EQ(s->readState().Toast, "first");
  std::this_thread::sleep_for(100ms);
  s->setToast("second");
  // The first timer fires while "second" shows and leaves it alone.
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(s->readState().Toast, "second");
  EXPECT_TRUE(testing::waitFor([&] { return s->readState().Toast.empty(); }, 2000ms));
}

TEST(SharedState, AppendChat) {
  auto s = std::make_shared<SharedState>(AppState{}, "");
  auto update = s->updater();
  appendChat(update, "viewer", "   ");
  EXPECT_TRUE(s->readState().Chat.empty());
  appendChat(update, "  ", " hello ");
  auto chat = s->readState().Chat;
  ASSERT_EQ(chat.size(), 1u);
  EXPECT_EQ(chat[0].From, "peer");
  EXPECT_EQ(chat[0].Text, "hello");
  EXPECT_GT(chat[0].TSUnixMS, 1600000000000);
  for (int i = 0; i < 200; ++i) appendChat(update, "host", std::to_string(i));
  chat = s->readState().Chat;
  ASSERT_EQ(chat.size(), 200u);
  EXPECT_EQ(chat.front().Text, "0");  // "hello" was the oldest and went
  EXPECT_EQ(chat.back().Text, "199");
}

TEST(SharedState, ProviderFillsIncomingFilesOnly) {
  auto s = std::make_shared<SharedState>(AppState{}, "");
  s->updateState([](AppState& st) { st.Toast = "x"; });
  IncomingFileState offer{true, "id-1", "a.txt", 42, "abc"};
  auto provider = makeStateProvider(s, [&] { return offer; }, nullptr);
  AppState got = provider();
  EXPECT_EQ(got.Toast, "x");
  EXPECT_TRUE(got.HostIncomingFile.Pending);
  EXPECT_EQ(got.HostIncomingFile.FileID, "id-1");
  EXPECT_EQ(got.HostIncomingFile.FileSize, 42);
  EXPECT_FALSE(got.ViewerIncomingFile.Pending);
  EXPECT_FALSE(s->readState().HostIncomingFile.Pending);
}

TEST(SharedState, StopActionCancelsMainContext) {
  std::stop_source main;
  makeStopAction(main)();
  EXPECT_TRUE(main.stop_requested());
}

TEST(SharedState, OpenBrowserWithoutXdgOpenFails) {
  testing::TempDir empty;
  testing::ScopedEnv path("PATH", empty.path().c_str());
  EXPECT_FALSE(OpenBrowser("http://127.0.0.1:1/").ok());
}

TEST(SharedState, OpenBrowserStartsXdgOpenWithTheUrlAndDoesNotWait) {
  testing::TempDir dir;
  const std::string out = dir.file("args");
  testing::writeFile(dir.file("xdg-open"), "#!/bin/sh\n/bin/sleep 1\necho \"$@\" > " + out + "\n");
  ::chmod(dir.file("xdg-open").c_str(), 0755);
  testing::ScopedEnv path("PATH", dir.path().c_str());
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(OpenBrowser("http://127.0.0.1:17880/").ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 900ms);
  EXPECT_TRUE(testing::waitFor([&] { return testing::readFile(out) == "http://127.0.0.1:17880/\n"; }, 10s));
}

}  // namespace
}  // namespace korvel

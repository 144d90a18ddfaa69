/*
 * Tests the helpers that place received files on disk. safeFileName turns a sender's name into a
 * single path component, and uniquePath and numberedPath pick a free name by putting a counter
 * before the extension. createNewFile and renameToNewFile claim such a name exclusively,
 * defaultIncomingDir picks the download folder from the environment, and sha256File hashes an open
 * descriptor.
 */
#include "files/file_names.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "files/sha256.h"
#include "support.h"

namespace korvel {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(SafeFileNameTest, Table) {
  const std::string letters200(200, 'a');
  // Each .. becomes _ and each slash, backslash or colon also becomes _, so ../../etc/passwd turns
  // into four underscores followed by etc_passwd. Surrounding whitespace is trimmed, and blank
  // input yields an empty name.
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"  spaced name.txt \t", "spaced name.txt"},
      {"../../etc/passwd", "____etc_passwd"},
      {"a..b", "a_b"},
      {"...", "_."},
      {"..\\evil:name", "__evil_name"},
      {"C:\\Users\\me\\file.txt", "C__Users_me_file.txt"},
      {"", ""},
      {"   ", ""},
      {"..", "_"},
      {letters200 + ".txt", std::string(160, 'a') + ".txt"},
      {letters200, std::string(160, 'a')},
      {std::string(180, 'b'), std::string(180, 'b')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(safeFileName(c.in), c.want);
  }
}

TEST(UniquePathTest, Table) {
  // A counter starting at 1 goes before the last extension only, so archive.tar.gz becomes
  // archive.tar (1).gz. An existing numbered name on its own does not stop the plain name from
  // being returned.
  const struct {
    std::vector<std::string> present;
    std::string wanted;
    std::string want;
  } cases[] = {
      {{}, "report.pdf", "report.pdf"},
      {{"report.pdf"}, "report.pdf", "report (1).pdf"},
      {{"report.pdf", "report (1).pdf"}, "report.pdf", "report (2).pdf"},
      {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar (1).gz"},
      {{"README"}, "README", "README (1)"},
      {{"report (1).pdf"}, "report.pdf", "report.pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wanted);
    TempDir dir;
    for (const auto& name : c.present) testing::writeFile(dir.file(name), "x");
    auto got = uniquePath(dir.file(c.wanted));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, dir.file(c.want));
  }
}

TEST(UniquePathTest, ExtensionOnlyCountsAfterTheLastSlash) {
  EXPECT_EQ(numberedPath("/tmp/dir.d/README", 3), "/tmp/dir.d/README (3)");
  EXPECT_EQ(numberedPath("/tmp/dir/a.b.c", 12), "/tmp/dir/a.b (12).c");
}

TEST(UniquePathTest, AllNamesTaken) {
  TempDir dir;
  // Counter 0 gives the plain name, so writing 0 through 999 takes every name the helpers will
  // try. After that all three calls must fail without touching src or the existing file.
  for (int n = 0; n <= 999; ++n) testing::writeFile(numberedPath(dir.file("full.txt"), n), "");
  auto free = uniquePath(dir.file("full.txt"));
  ASSERT_FALSE(free.ok());
  auto created = createNewFile(dir.file("full.txt"));
  ASSERT_FALSE(created.ok());
  testing::writeFile(dir.file("src"), "data");
  auto moved = renameToNewFile(dir.file("src"), dir.file("full.txt"));
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(testing::readFile(dir.file("src")), "data");
  EXPECT_EQ(testing::readFile(dir.file("full.txt")), "");
}

// Many threads claiming the same name each get their own file: no two share
// one and nothing that existed is overwritten.
TEST(UniquePathTest, ClaimsAreExclusive) {
  TempDir dir;
  testing::writeFile(dir.file("doc.txt"), "original");
  constexpr int kThreads = 8;
  // created and moved collect every path the threads end up with. Sorting all 16 and finding no
  // equal neighbours shows that each claim was distinct.
  std::vector<std::string> created(kThreads), moved(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto f = createNewFile(dir.file("doc.txt"));
      ASSERT_TRUE(f.ok());
      ::close(f->fd);
      created[i] = f->path;
      const std::string src = dir.file("src" + std::to_string(i));
      testing::writeFile(src, std::to_string(i));
      auto m = renameToNewFile(src, dir.file("doc.txt"));
      ASSERT_TRUE(m.ok());
      moved[i] = *m;
    });
  }
  for (auto& t : threads) t.join();
  std::vector<std::string> all = created;
  all.insert(all.end(), moved.begin(), moved.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(testing::readFile(dir.file("doc.txt")), "original");
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(testing::readFile(moved[i]), std::to_string(i));
}

TEST(DefaultIncomingDirTest, Table) {
  // A non-blank HOME wins, with a trailing slash dropped, giving HOME/Downloads/KORVEL. Otherwise
  // a trimmed PROGRAMDATA gives KORVEL/Downloads under it. With both unset or blank the result is
  // the relative path downloads.
  const struct {
    const char* home;
    const char* programData;
    std::string want;
  } cases[] = {
      {"/home/alice", "/srv/data", "/home/alice/Downloads/KORVEL"},
      {"/home/alice/", nullptr, "/home/alice/Downloads/KORVEL"},
      {nullptr, "/srv/data", "/srv/data/KORVEL/Downloads"},
      {"  ", "  /srv/data  ", "/srv/data/KORVEL/Downloads"},
      {nullptr, nullptr, "downloads"},
      {"", " ", "downloads"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.home ? c.home : "(unset)") + " / " + (c.programData ? c.programData : "(unset)"));
    ScopedEnv home("HOME", c.home);
    ScopedEnv data("PROGRAMDATA", c.programData);
    EXPECT_EQ(defaultIncomingDir(), c.want);
  }
}

TEST(Sha256Test, KnownDigestsAndPositionAtEnd) {
  TempDir dir;
  const struct {
    std::string content;
    const char* want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    testing::writeFile(dir.file("f"), c.content);
    const int fd = ::open(dir.file("f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ::lseek(fd, 1, SEEK_SET);  // the digest covers the whole file wherever the position was
    auto digest = sha256File(fd);
    ASSERT_TRUE(digest.ok());
    EXPECT_EQ(*digest, c.want);
    // After hashing, the descriptor's offset is left at the end of the file, which equals its size
    // in bytes.
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), static_cast<off_t>(c.content.size()));
    ::close(fd);
  }
}

TEST(Sha256Test, ReadErrorIsReturned) {
  TempDir dir;
  // A directory opens read-only but cannot be read like a file, so sha256File must return the read
  // failure.
  const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  auto digest = sha256File(fd);
  EXPECT_FALSE(digest.ok());
  ::close(fd);
}

}  // namespace
}  // namespace korvel

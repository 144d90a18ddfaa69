/*
 * Turns an offered file name into one that stays inside the destination folder, and finds free "
 * (n)" variants of a path. numberedPath builds each variant. uniquePath only probes the variants,
 * while createNewFile and renameToNewFile claim one atomically with O_EXCL or a no-replace rename.
 * All three try n = 0 up to kMaxNumberedName in order. defaultIncomingDir picks the folder from
 * the environment.
 */
#include "files/file_names.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/format.h"
#include "core/strings.h"

namespace korvel {

namespace {

// Highest n tried, so each search probes at most 1000 names, n = 0 through 999.
constexpr int kMaxNumberedName = 999;

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    // Scanning resumes after each match, so replacing ".." in "...." gives "__"; the output is
    // never rescanned.
    const std::size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

bool exists(const std::string& path) {
  struct stat st{};
  // lstat rather than stat: a symbolic link counts as taken even when its target is missing.
  return ::lstat(path.c_str(), &st) == 0;
}

std::string cleanPath(const std::filesystem::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string safeFileName(std::string_view name) {
  std::string s = trim(name);
  s = replaceAll(s, "\\", "_");
  s = replaceAll(s, "/", "_");
  s = replaceAll(s, ":", "_");
  // Runs last, on the already-replaced text: "a..b" becomes "a_b" and "..." becomes "_.".
  s = replaceAll(s, "..", "_");
  if (s.size() <= 180) return s;
  const std::size_t dot = s.rfind('.');
  const std::string ext = dot == std::string::npos ? std::string() : s.substr(dot);
  const std::string rest = dot == std::string::npos ? s : s.substr(0, dot);
  // Example: a 200-byte name ending in ".txt" keeps 160 bytes of stem plus ".txt", 164 bytes in
  // all.
  return rest.substr(0, 160) + ext;
}

std::string numberedPath(std::string_view path, int n) {
  if (n == 0) return std::string(path);
  const std::size_t slash = path.rfind('/');
  std::size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: "/d.x/f" with n = 2 gives "/d.x/f (2)", while
  // "/d/a.tar.gz" gives "/d/a.tar (2).gz".
  if (dot != std::string_view::npos && slash != std::string_view::npos && dot < slash) dot = std::string_view::npos;
  const std::string_view base = dot == std::string_view::npos ? path : path.substr(0, dot);
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : path.substr(dot);
  return format("%s (%d)%s", base, n, ext);
}

Result<std::string> uniquePath(const std::string& path) {
  for (int n = 0; n <= kMaxNumberedName; ++n) {
    std::string candidate = numberedPath(path, n);
    if (!exists(candidate)) return candidate;
  }
  return errorf("no free name for %q", path);
}

Result<NewFile> createNewFile(const std::string& path) {
  for (int n = 0; n <= kMaxNumberedName; ++n) {
    std::string candidate = numberedPath(path, n);
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) return NewFile{fd, std::move(candidate)};
    // EEXIST moves on to the next n; any other open error ends the search at once.
    if (errno != EEXIST) return errorf("open %s: %s", candidate, std::strerror(errno));
  }
  return errorf("no free name for %q", path);
}

Result<std::string> renameToNewFile(const std::string& from, const std::string& to) {
  for (int n = 0; n <= kMaxNumberedName; ++n) {
    std::string candidate = numberedPath(to, n);
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) return candidate;
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return errorf("rename %s: %s", candidate, std::strerror(errno));
    // A file system without RENAME_NOREPLACE: a hard link fails just as
    // atomically when the name is taken.
    if (::link(from.c_str(), candidate.c_str()) == 0) {
      ::unlink(from.c_str());
      return candidate;
    }
    if (errno != EEXIST) return errorf("link %s: %s", candidate, std::strerror(errno));
  }
  return errorf("no free name for %q", to);
}

std::string defaultIncomingDir() {
  // HOME only has to be non-blank after trimming, and its untrimmed value builds the path;
  // PROGRAMDATA is trimmed before use.
  if (const char* home = std::getenv("HOME"); home != nullptr && !trim(home).empty()) {
    return cleanPath(std::filesystem::path(home) / "Downloads" / "KORVEL");
  }
  if (const char* data = std::getenv("PROGRAMDATA"); data != nullptr && !trim(data).empty()) {
    return cleanPath(std::filesystem::path(trim(data)) / "KORVEL" / "Downloads");
  }
  return "downloads";
}

}  // namespace korvel

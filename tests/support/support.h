// Fixtures shared by tests and benchmarks: temporary directories, a private
// Xvfb display, waiting for a condition, paths of the source and build trees.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/subprocess.h"

namespace korvel::testing {

// A fresh directory under TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "korvel-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A private X server. Xvfb picks a free display number itself (-displayfd),
// so parallel fixtures never collide.
class Xvfb {
 public:
  // Starts Xvfb with one screen of the given size; fails when Xvfb is missing.
  static Result<std::unique_ptr<Xvfb>> start(int width = 1280, int height = 720, int depth = 24);
  ~Xvfb();
  // ":N", ready for XOpenDisplay and for DISPLAY=.
  const std::string& display() const { return display_; }

 private:
  Xvfb() = default;
  std::unique_ptr<Process> proc_;
  std::string display_;
};

// Polls `pred` every few milliseconds until it holds or `timeout` passes.
bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);  // nullptr unsets
  ~ScopedEnv();

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

std::string sourceDir();  // the repository root
std::string buildDir();   // the top build directory

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

}  // namespace korvel::testing

// Helpers shared by the video tests.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/logger.h"

namespace korvel::testing {

// A logger that keeps its lines for inspection.
struct CapturedLog {
  // Held by shared pointer and copied into the sink, so the buffer lives as long as the Logger,
  // which a sender may keep after this struct is gone.
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  // Declared after lines and mu so both exist when the sink captures them; the lock lets sender
  // threads log while tests read.
  std::shared_ptr<Logger> logger = std::make_shared<Logger>(
      LogLevel::Debug, std::vector<Logger::Sink>{[l = lines, m = mu](std::string_view line) {
        std::lock_guard lock(*m);
        l->emplace_back(line);
      }});

  bool contains(const std::string& text) const {
    std::lock_guard lock(*mu);
    for (const auto& line : *lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string all() const {
    std::lock_guard lock(*mu);
    std::string out;
    for (const auto& line : *lines) out += line + "\n";
    return out;
  }
};

}  // namespace korvel::testing

// Every log line while it lives: the log is switched to info and written
// here instead of to standard error.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace melvra::test {

struct LogLine {
  log::Level level;
  std::string target;
  std::string text;
  bool operator==(const LogLine&) const = default;
};

class LogCapture {
 public:
  LogCapture() {
    log::replace(log::Filter::parse("info"), [this](log::Level level, std::string_view target, std::string_view text) {
      std::lock_guard lock(mutex_);
      lines_.push_back({level, std::string(target), std::string(text)});
    });
  }
  ~LogCapture() { log::replace(log::Filter::parse("off"), nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool has(log::Level level, std::string_view target, std::string_view text) const {
    std::lock_guard lock(mutex_);
    return std::ranges::find(lines_, LogLine{level, std::string(target), std::string(text)}) != lines_.end();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
};

}  // namespace melvra::test

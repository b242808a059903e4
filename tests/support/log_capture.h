// Every log line while it lives: the log is switched to `filter` (as
// MELVRA_LOG reads it, "info" unless told) and written here instead of to
// standard error. The log is process-wide, so one capture at a time.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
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
inline void PrintTo(const LogLine& line, std::ostream* out) {
  *out << log::level_name(line.level) << " " << line.target << " \"" << line.text << "\"";
}

class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "info") {
    log::replace(log::Filter::parse(filter), [this](log::Level level, std::string_view target, std::string_view text) {
      {
        std::lock_guard lock(mutex_);
        lines_.push_back({level, std::string(target), std::string(text)});
      }
      changed_.notify_all();
    });
  }
  ~LogCapture() { log::replace(log::Filter::parse("off"), nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The lines of one target, in order.
  std::vector<LogLine> lines(std::string_view target) const {
    std::lock_guard lock(mutex_);
    std::vector<LogLine> out;
    for (const auto& line : lines_) {
      if (line.target == target) out.push_back(line);
    }
    return out;
  }
  // The texts of one target's lines, in order.
  std::vector<std::string> texts(std::string_view target) const {
    std::vector<std::string> out;
    for (auto& line : lines(target)) out.push_back(std::move(line.text));
    return out;
  }
  // The lines of one target logged since the last `take` of it; they are
  // removed from the capture.
  std::vector<LogLine> take(std::string_view target) {
    std::lock_guard lock(mutex_);
    std::vector<LogLine> taken;
    std::vector<LogLine> kept;
    for (auto& line : lines_) (line.target == target ? taken : kept).push_back(std::move(line));
    lines_ = std::move(kept);
    return taken;
  }
  bool has(log::Level level, std::string_view target, std::string_view text) const {
    std::lock_guard lock(mutex_);
    return std::ranges::find(lines_, LogLine{level, std::string(target), std::string(text)}) != lines_.end();
  }
  // Whether `text` appears in any line's target or text.
  bool mentions(std::string_view text) const {
    std::lock_guard lock(mutex_);
    return std::ranges::any_of(lines_, [&](const LogLine& line) {
      return line.text.find(text) != std::string::npos || line.target.find(text) != std::string::npos;
    });
  }
  // Waits up to `timeout` until `done` holds for the lines so far.
  bool wait_until(const std::function<bool(const std::vector<LogLine>&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(lines_); });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<LogLine> lines_;
};

}  // namespace melvra::test

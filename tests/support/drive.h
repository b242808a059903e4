// A client for the headless driver: starts `melvra-drive` in a fresh
// temporary home, speaks its JSON lines and keeps what it reports, so that an
// end-to-end test reads like a page and a user acting on the program.
//
// Every wait has a deadline. A driver that stops answering, dies early or
// says something unexpected makes the call throw `DriveError`, whose text
// holds what the driver wrote so far; the test then fails instead of hanging.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_home.h"

namespace melvra::test {

using Json = nlohmann::json;

class DriveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct DriveOptions {
  // Extra command-line arguments, after the program path.
  std::vector<std::string> args{};
  // Environment entries added or replaced on top of the defaults (an empty
  // optional removes the variable).
  std::map<std::string, std::optional<std::string>> env{};
  // Runs on the fresh home before the driver starts, to lay out files.
  std::function<void(const std::filesystem::path& home)> prepare_home{};
  // A home shared with other drivers (a second start, a restart); by default
  // each driver gets its own.
  const TempHome* home = nullptr;
  // The longest any single wait may take.
  std::chrono::milliseconds timeout = std::chrono::seconds(20);
  // Another driver build; empty for the one this test tree was built with.
  std::string program{};
  // The folder the driver starts in; empty for the test's own.
  std::filesystem::path cwd{};
  // The driver's steady clock and timers move only through `advance`
  // (MELVRA_TEST_CLOCK=manual).
  bool test_clock = false;
};

// Where an invoke comes from; an unset field is left out of the line, so the
// driver's own default applies.
struct InvokeOptions {
  std::optional<std::string> window{};
  std::optional<std::string> webview{};
  // "app" for the program's own page, or the URL of a remote page.
  std::optional<std::string> origin{};
  // Raw bytes sent in place of the arguments.
  std::optional<std::vector<std::uint8_t>> raw{};
};

class Drive {
 public:
  // Starts the driver with HOME and XDG_* inside the temporary home,
  // MELVRA_OFFLINE=1 and no proxy variables.
  explicit Drive(DriveOptions options = {});
  // Closes the input and gives the driver a moment to end; kills it otherwise.
  ~Drive();
  Drive(const Drive&) = delete;
  Drive& operator=(const Drive&) = delete;

  const std::filesystem::path& home() const { return home_->path(); }
  std::filesystem::path data_dir() const { return home() / "melvra"; }
  pid_t pid() const { return pid_; }

  // The `{"ready":{...}}` line.
  Json wait_ready();

  // Sends an invoke with the next id and returns its answer line,
  // `{"id":N,"ok":...}` or `{"id":N,"err":"..."}`. Lines that come meanwhile
  // stay readable through `events()`, `channel_messages()` and `read_until`.
  Json invoke(const std::string& command, Json args = Json::object(), const InvokeOptions& options = {});
  // The id the next `invoke` will use.
  std::int64_t next_id() const { return next_id_; }

  // One line as it is; `send_text` writes any text (a newline is added).
  void send(const Json& line);
  void send_text(std::string_view text);

  // The first line not read yet that matches, taken out of the unread lines;
  // the driver's later lines are waited for until the deadline.
  Json read_until(const std::function<bool(const Json&)>& match);
  Json read_until(const std::function<bool(const Json&)>& match, std::chrono::milliseconds timeout);

  // `{"inspect":what}`; returns the reported state.
  Json inspect(const std::string& what);
  // `{"user":action, ...fields}`; returns the acknowledgement line.
  Json user(const std::string& action, Json fields = Json::object());
  // With `test_clock`: once at least `sleeping` sleeps wait on the driver's
  // clock, moves it on by `by`; returns the acknowledgement line.
  Json advance(std::chrono::milliseconds by, std::size_t sleeping = 1);

  // Everything the driver reported so far, in order: all lines, the event
  // lines, the messages of one channel (each line without its "channel" key).
  std::vector<Json> transcript() const;
  std::vector<Json> events() const;
  std::vector<Json> channel_messages(std::uint64_t channel) const;
  // The output lines as the driver wrote them (for checks of member order).
  std::vector<std::string> raw_lines() const;
  // Everything the driver wrote to standard error so far.
  std::string stderr_text() const;

  // Ends the input, as closing the last page would.
  void close_input();
  // Waits for the driver to end normally and returns its exit code, after
  // checking that its last line was `{"exit":code}`.
  int wait_exit();
  // Waits for the driver to end in any way and returns the raw wait status.
  int wait_status();

 private:
  void write_line(std::string text);
  void read_output();
  Json take(const std::function<bool(const Json&)>& match, std::chrono::milliseconds timeout,
            std::string_view what);
  [[noreturn]] void fail(std::string_view what) const;

  DriveOptions options_;
  std::unique_ptr<TempHome> own_home_;
  const TempHome* home_ = nullptr;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::int64_t next_id_ = 1;
  std::optional<int> status_;
  std::thread reader_;
  // Set once the driver is gone: a process it started may still hold the
  // output open, and the reader must not wait for that.
  std::atomic<bool> stop_reading_{false};

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> transcript_;
  std::vector<std::string> raw_lines_;
  std::deque<Json> unread_;
  std::string stderr_;
  bool output_ended_ = false;
};

// The answer without its id: `{"ok":...}` or `{"err":"..."}`, handy for
// comparing against a table of expected answers.
Json outcome(const Json& answer);

}  // namespace melvra::test

/*
 * Starts the driver with pipes on its three standard streams and talks to it in JSON lines. A
 * reader thread runs `read_output`, which files each output line under `mutex_` in the transcript
 * and the unread queue, then signals `changed_`. Requests go out through `write_line`; `take`
 * finds replies by scanning the unread queue and sleeping on `changed_` until a match, the end of
 * the output or the deadline. Lines that don't match stay queued for later calls. `wait_status`
 * reaps the process and keeps the status, so that later calls and the destructor don't wait on the
 * pid again.
 */
#include "support/drive.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "core/codec.h"
#include "support/eventually.h"
#include "support/spawn.h"

extern char** environ;

namespace melvra::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

#ifdef MELVRA_DRIVE_BINARY
constexpr const char* kDefaultProgram = MELVRA_DRIVE_BINARY;
#else
constexpr const char* kDefaultProgram = "melvra-drive";
#endif

// Variables that could send a request anywhere but where the test says.
constexpr const char* kProxyVariables[] = {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "ftp_proxy",
                                           "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "FTP_PROXY"};

// A write to a driver that has already gone must fail the call, not kill the
// test with SIGPIPE. The child gets the default disposition back at spawn.
void ignore_sigpipe() {
  // The disposition belongs to the whole test process, so one call serves every `Drive`, also when
  // several threads create them.
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
  });
}

struct Pipe {
  int read = -1;
  int write = -1;
};

Pipe make_pipe() {
  int fds[2];
  // Close-on-exec keeps these ends out of other programs the test starts. A second driver that
  // inherited the write end of this one's input would hold it open after `close_input`.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw DriveError(std::string("pipe failed: ") + std::strerror(errno));
  return {fds[0], fds[1]};
}

// Takes the descriptor by reference and marks it -1, so closing twice does nothing and can't hit a
// reused number.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::string describe_status(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal {}", WTERMSIG(status));
  return fmt::format("wait status {}", status);
}

}  // namespace

Drive::Drive(DriveOptions options) : options_(std::move(options)) {
  if (options_.home == nullptr) own_home_ = std::make_unique<TempHome>();
  home_ = options_.home != nullptr ? options_.home : own_home_.get();
  const fs::path& home_path = home_->path();

  // A desktop session always has its runtime folder; the single-instance
  // lock and the sockets go there.
  const fs::path runtime_dir = home_path / "run";
  // An existing folder is no error here, so a second driver can start in a shared home.
  fs::create_directories(runtime_dir);
  fs::permissions(runtime_dir, fs::perms::owner_all, fs::perm_options::replace);
  if (options_.prepare_home) options_.prepare_home(home_path);

  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto eq = text.find('=');
    if (eq != std::string_view::npos) env[std::string(text.substr(0, eq))] = std::string(text.substr(eq + 1));
  }
  env["HOME"] = home_path.string();
  env["XDG_CONFIG_HOME"] = (home_path / ".config").string();
  env["XDG_DATA_HOME"] = (home_path / ".local/share").string();
  env["XDG_CACHE_HOME"] = (home_path / ".cache").string();
  env["XDG_RUNTIME_DIR"] = runtime_dir.string();
  env["MELVRA_OFFLINE"] = "1";
  if (options_.test_clock) env["MELVRA_TEST_CLOCK"] = "manual";
  env.erase("USERPROFILE");
  for (const char* name : kProxyVariables) env.erase(name);
  // The test's entries go in last and win over both the inherited and the fixed ones; even HOME or
  // a proxy variable can be set this way.
  for (const auto& [name, value] : options_.env) {
    if (value) env[name] = *value;
    else env.erase(name);
  }

  std::vector<std::string> env_texts;
  for (const auto& [name, value] : env) env_texts.push_back(name + "=" + value);
  std::vector<char*> envp;
  // `env_texts` must not grow from here on: the pointers lead into its strings.
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);

  const std::string program = options_.program.empty() ? kDefaultProgram : options_.program;
  std::vector<std::string> argv_texts{program};
  argv_texts.insert(argv_texts.end(), options_.args.begin(), options_.args.end());
  std::vector<char*> argv;
  for (auto& text : argv_texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  ignore_sigpipe();
  Pipe in = make_pipe();
  Pipe out = make_pipe();
  Pipe err = make_pipe();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 don't carry close-on-exec, so the child keeps descriptors 0, 1 and 2
  // while the pipe ends themselves close at exec.
  posix_spawn_file_actions_adddup2(&actions, in.read, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
  if (!options_.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options_.cwd.c_str());
  const int rc = spawn_with_default_signals(&pid_, program.c_str(), &actions, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends must be closed here. While this process held a write end of the output, the
  // reader would never see its end.
  close_fd(in.read);
  close_fd(out.write);
  close_fd(err.write);
  if (rc != 0) {
    // A constructor that throws gets no destructor call, so the remaining ends are closed by hand.
    close_fd(in.write);
    close_fd(out.read);
    close_fd(err.read);
    pid_ = -1;
    throw DriveError(fmt::format("cannot start {}: {}", program, std::strerror(rc)));
  }
  stdin_fd_ = in.write;
  stdout_fd_ = out.read;
  stderr_fd_ = err.read;
  // Started last, since the thread reads the descriptors set just above.
  reader_ = std::thread([this] { read_output(); });
}

// The order matters: the reader keeps draining the output while the driver gets its time to end,
// so a full pipe can't hold it up. The output descriptors are closed after the join, because the
// thread may still be polling them.
Drive::~Drive() {
  if (pid_ > 0 && !status_) {
    close_input();
    // A short grace period, so that a driver that ends by itself leaves its
    // files in order; then it is stopped.
    int status = 0;
    pid_t done = 0;
    (void)eventually([&] { return (done = ::waitpid(pid_, &status, WNOHANG)) != 0; }, std::chrono::seconds(5));
    if (done == 0) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  close_fd(stdin_fd_);
  stop_reading_ = true;
  if (reader_.joinable()) reader_.join();
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
}

void Drive::read_output() {
  std::string pending;
  char buffer[16384];
  pollfd fds[2] = {{stdout_fd_, POLLIN, 0}, {stderr_fd_, POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    // The 100 ms limit lets a quiet loop notice `stop_reading_`; while output is ready, it is read
    // first.
    const int ready = ::poll(fds, 2, 100);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) {
      if (stop_reading_) break;
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN: a hang-up may come alone, and the read then
      // returns 0 and retires the descriptor.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;  // poll skips negative descriptors
        --open;
        continue;
      }
      const std::string_view chunk(buffer, static_cast<std::size_t>(n));
      // Standard error is kept as one text and signals nobody, since no wait depends on it.
      if (i == 1) {
        std::lock_guard lock(mutex_);
        stderr_.append(chunk);
        continue;
      }
      pending.append(chunk);
      std::size_t start = 0;
      // A chunk may end inside a line. With `{"a":1}`, a line feed and `{"b` in `pending`, the
      // first line is filed and `{"b` stays for the next chunk.
      for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string text = pending.substr(start, end - start);
        // With exceptions off, a failed parse gives a discarded value instead of throwing on this
        // thread.
        Json line = Json::parse(text, nullptr, false);
        // Anything but JSON is kept as it came, so that a test can see it.
        if (line.is_discarded()) line = Json{{"not_json", text}};
        std::lock_guard lock(mutex_);
        raw_lines_.push_back(text);
        transcript_.push_back(line);
        unread_.push_back(std::move(line));
        changed_.notify_all();
      }
      pending.erase(0, start);
    }
  }
  std::lock_guard lock(mutex_);
  // A last line without a line feed is reported as not JSON, even if it would parse, and doesn't
  // go into `raw_lines_`.
  if (!pending.empty()) {
    transcript_.push_back(Json{{"not_json", pending}});
    unread_.push_back(transcript_.back());
  }
  output_ended_ = true;
  changed_.notify_all();
}

// Locks `mutex_` itself, so a caller must release it first or deadlock.
void Drive::fail(std::string_view what) const {
  std::string text = fmt::format("melvra-drive: {}", what);
  std::lock_guard lock(mutex_);
  constexpr std::size_t kLines = 40;
  const std::size_t first = transcript_.size() > kLines ? transcript_.size() - kLines : 0;
  text += fmt::format("\n--- output ({} lines{}) ---", transcript_.size(), first > 0 ? ", the last shown" : "");
  for (std::size_t i = first; i < transcript_.size(); ++i) text += "\n" + transcript_[i].dump();
  constexpr std::size_t kStderr = 4000;
  text += "\n--- standard error ---\n";
  text += stderr_.size() > kStderr ? stderr_.substr(stderr_.size() - kStderr) : stderr_;
  throw DriveError(text);
}

// Runs `match` with `mutex_` held, so a matcher must not call `transcript()` or the other locking
// getters. `checked` survives each wait, so a line is tested once per call.
Json Drive::take(const std::function<bool(const Json&)>& match, std::chrono::milliseconds timeout,
                 std::string_view what) {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock lock(mutex_);
  for (std::size_t checked = 0;;) {
    for (; checked < unread_.size(); ++checked) {
      if (!match(unread_[checked])) continue;
      Json line = std::move(unread_[checked]);
      unread_.erase(unread_.begin() + static_cast<std::ptrdiff_t>(checked));
      return line;
    }
    // Looked at after the scan, so lines that came before the end can still match.
    if (output_ended_) {
      lock.unlock();
      fail(fmt::format("the output ended while waiting for {}", what));
    }
    // Lines may arrive just as the time runs out; if some are still unchecked, the loop scans them
    // before giving up.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && checked == unread_.size() &&
        !output_ended_) {
      lock.unlock();
      fail(fmt::format("no {} within {} ms", what, timeout.count()));
    }
  }
}

void Drive::write_line(std::string text) {
  text.push_back('\n');
  if (stdin_fd_ < 0) fail("input already closed");
  std::string_view rest = text;
  // A pipe may accept part of the text, so the loop goes on with what is left.
  while (!rest.empty()) {
    const ssize_t n = ::write(stdin_fd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(fmt::format("cannot write to the input: {}", std::strerror(errno)));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// dump() without an indent writes no line breaks and escapes those inside strings, so a value
// stays one line.
void Drive::send(const Json& line) { write_line(line.dump()); }

void Drive::send_text(std::string_view text) { write_line(std::string(text)); }

Json Drive::wait_ready() {
  return take([](const Json& line) { return line.contains("ready"); }, options_.timeout, "ready line");
}

Json Drive::invoke(const std::string& command, Json args, const InvokeOptions& options) {
  const std::int64_t id = next_id_++;
  Json line = {{"id", id}, {"cmd", command}};
  // Raw bytes take the place of `args`, which is then dropped.
  if (options.raw) line["raw"] = core::base64_encode(*options.raw);
  else line["args"] = std::move(args);
  if (options.window) line["window"] = *options.window;
  if (options.webview) line["webview"] = *options.webview;
  if (options.origin) line["origin"] = *options.origin;
  send(line);
  return take(
      [id](const Json& answer) {
        // value() throws on anything but an object, hence the check before it. A line without an
        // id yields null, which equals no number.
        return answer.is_object() && answer.value("id", Json()) == Json(id) &&
               (answer.contains("ok") || answer.contains("err"));
      },
      options_.timeout, fmt::format("answer to invoke {} ({})", id, command));
}

Json Drive::read_until(const std::function<bool(const Json&)>& match) {
  return read_until(match, options_.timeout);
}

Json Drive::read_until(const std::function<bool(const Json&)>& match, std::chrono::milliseconds timeout) {
  return take(match, timeout, "a matching line");
}

// Returns the state alone, without the surrounding reply.
Json Drive::inspect(const std::string& what) {
  send({{"inspect", what}});
  Json line = take(
      [&what](const Json& reply) {
        return reply.is_object() && reply.value("inspect", Json()) == Json(what) && reply.contains("state");
      },
      options_.timeout, fmt::format("inspect {}", what));
  return std::move(line["state"]);
}

Json Drive::user(const std::string& action, Json fields) {
  // Anything but an object, such as null, counts as no fields. The action is set afterwards and
  // replaces a "user" key among them.
  if (!fields.is_object()) fields = Json::object();
  fields["user"] = action;
  send(fields);
  return take(
      [&action](const Json& reply) {
        return reply.is_object() && reply.value("user", Json()) == Json(action) &&
               (reply.contains("done") || reply.contains("err"));
      },
      options_.timeout, fmt::format("acknowledgement of user action {}", action));
}

// An "err" reply is returned like a "done" one, so the caller has to look at which it got.
Json Drive::advance(std::chrono::milliseconds by, std::size_t sleeping) {
  send({{"advance", by.count()}, {"sleeping", sleeping}});
  return take(
      [by](const Json& reply) {
        return reply.is_object() && reply.value("advance", Json()) == Json(by.count()) &&
               (reply.contains("done") || reply.contains("err"));
      },
      options_.timeout, fmt::format("acknowledgement of advancing the clock by {} ms", by.count()));
}

std::vector<Json> Drive::transcript() const {
  std::lock_guard lock(mutex_);
  return transcript_;
}

std::vector<std::string> Drive::raw_lines() const {
  std::lock_guard lock(mutex_);
  return raw_lines_;
}

std::vector<Json> Drive::events() const {
  std::lock_guard lock(mutex_);
  std::vector<Json> out;
  for (const auto& line : transcript_) {
    if (line.is_object() && line.contains("event")) out.push_back(line);
  }
  return out;
}

std::vector<Json> Drive::channel_messages(std::uint64_t channel) const {
  std::lock_guard lock(mutex_);
  std::vector<Json> out;
  for (const auto& line : transcript_) {
    // Lines without a channel compare as null and are skipped.
    if (!line.is_object() || line.value("channel", Json()) != Json(channel)) continue;
    Json message = line;
    message.erase("channel");
    out.push_back(std::move(message));
  }
  return out;
}

std::string Drive::stderr_text() const {
  std::lock_guard lock(mutex_);
  return stderr_;
}

void Drive::close_input() { close_fd(stdin_fd_); }

// The process and its output share one deadline, with a second added for the output: with a 20 s
// limit, a driver that ends at 19.9 s leaves about 1.1 s to read the rest.
int Drive::wait_status() {
  if (status_) return *status_;
  const auto deadline = Clock::now() + options_.timeout;
  int status = 0;
  const bool ended = eventually(
      [&] {
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done < 0 && errno != EINTR) fail(fmt::format("waitpid failed: {}", std::strerror(errno)));
        return done == pid_;
      },
      options_.timeout);
  if (!ended) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Kept before `fail` throws, so that the destructor doesn't signal or wait for a pid already
    // reaped.
    status_ = status;
    fail(fmt::format("still running after {} ms; killed", options_.timeout.count()));
  }
  status_ = status;
  // The rest of the output, up to the end of both pipes.
  {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_until(lock, deadline + std::chrono::seconds(1), [this] { return output_ended_; })) {
      lock.unlock();
      fail("the process ended but its output stayed open");
    }
  }
  if (reader_.joinable()) reader_.join();
  return status;
}

// `wait_status` returns once the output has ended, so the transcript is complete and its last
// entry is final. With no output at all, `last` stays null and the check fails.
int Drive::wait_exit() {
  const int status = wait_status();
  if (!WIFEXITED(status)) fail(fmt::format("ended abnormally: {}", describe_status(status)));
  const int code = WEXITSTATUS(status);
  Json last;
  {
    std::lock_guard lock(mutex_);
    if (!transcript_.empty()) last = transcript_.back();
  }
  if (last != Json{{"exit", code}}) fail(fmt::format("ended with {} but the last line was {}", code, last.dump()));
  return code;
}

// Turns `{"id":3,"ok":true}` into `{"ok":true}`; a value that isn't an object comes back
// unchanged.
Json outcome(const Json& answer) {
  Json out = answer;
  if (out.is_object()) out.erase("id");
  return out;
}

}  // namespace melvra::test

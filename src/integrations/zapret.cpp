/*
 * Finds a tool folder by its marker files, starts and stops the tool, and edits the domain list in
 * that folder. The command moves its arguments and the home folder into a job for the blocking
 * pool, where the action string picks the operation. Starting and list editing validate the folder
 * first; status and stopping look at the system's processes instead. A start tries the systemd
 * unit and falls back to a script; a restart is a stop, a pause and a start. A list edit holds one
 * lock from the read to the replacement.
 */
#include "integrations/zapret.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/args.h"
#include "core/fd.h"
#include "core/files.h"
#include "core/json_read.h"
#include "core/log.h"
#include "core/storage.h"
#include "platform/child_process.h"

namespace melvra::integrations {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kTarget = "melvra_lib::integrations::zapret";

// One record serves all the actions, so only `action` is mandatory: `validate_path` reads `path`,
// `service_control` reads `path`, `mode` and `script`, the two list edits read `path` and
// `domains`, and `detect` reads none of them.
struct ZapretArgs {
  std::string action;
  std::optional<std::string> path;
  std::optional<std::vector<std::string>> domains;
  std::optional<std::string> mode;
  std::optional<bool> enabled;
  std::optional<std::string> script;
};

constexpr auto json_shape(core::json::tag<ZapretArgs>) {
  return core::json::record("ZapretArgs", core::json::field("action", &ZapretArgs::action),
                            core::json::field("path", &ZapretArgs::path),
                            core::json::field("domains", &ZapretArgs::domains),
                            core::json::field("mode", &ZapretArgs::mode),
                            core::json::field("enabled", &ZapretArgs::enabled),
                            core::json::field("script", &ZapretArgs::script));
}

// Files whose presence marks a tool folder, in the order they are looked for.
constexpr std::array<std::string_view, 3> kFolderMarks = {"bin/winws.exe", "service.bat", "nfq/nfqws"};
// The names the tool's program runs under.
constexpr std::array<std::string_view, 2> kProgramNames = {"winws.exe", "nfqws"};
constexpr std::string_view kListFile = "lists/list-general.txt";
constexpr std::string_view kDefaultScript = "general.bat";
constexpr std::string_view kServiceName = "zapret";

// Where "detect" looks, in order; a relative entry lies in the home folder.
struct Probe {
  bool in_home;
  std::string_view path;
};
// The first folder that holds a mark wins, so a copy in /opt is preferred to one in Downloads, and
// /usr/local comes last.
constexpr std::array<Probe, 7> kProbes = {{
    {false, "/opt/zapret-discord-youtube"},
    {false, "/opt/zapret"},
    {false, "/opt/Zapret-GUI"},
    {true, "Downloads/zapret-discord-youtube"},
    {true, "Downloads/Zapret"},
    {true, "Downloads/Zapret-main"},
    {false, "/usr/local/zapret"},
}};

constexpr auto kScriptLimit = std::chrono::seconds(60);
constexpr auto kServiceLimit = std::chrono::seconds(60);
// How long the program gets to end by itself before it is killed.
constexpr auto kEndGrace = std::chrono::seconds(2);
constexpr auto kRestartPause = std::chrono::seconds(1);

std::string system_text(int error) { return std::system_category().message(error); }

// `systemctl <verb> zapret`; the error when systemctl cannot be run.
std::expected<int, std::string> control_service(std::string_view verb) {
  auto ran = platform::run_program({"systemctl", std::string(verb), std::string(kServiceName)}, kServiceLimit);
  if (!ran) return std::unexpected(fmt::format("Failed to run systemctl: {}", ran.error()));
  // A non-zero exit code is a value here, not an error: start_zapret takes it as the cue to try
  // the script.
  return ran->exit_code;
}

// Exact match on a bare file name: `nfqws` passes, `/opt/zapret/nfq/nfqws` and `nfqws2` do not, so
// a caller with a path must strip the folder first.
bool is_program_name(std::string_view name) {
  return std::find(kProgramNames.begin(), kProgramNames.end(), name) != kProgramNames.end();
}

bool zapret_running() {
  const auto processes = platform::running_processes();
  return std::any_of(processes.begin(), processes.end(),
                     [](const platform::RunningProcess& process) { return is_program_name(process.name); });
}

// The processes whose executable, as /proc names it, bears one of the tool's
// names: the program file decides, not the command line, and a process whose
// executable we may not read is not ours to end.
std::vector<pid_t> tool_processes() {
  std::vector<pid_t> out;
  for (const auto& process : platform::running_processes()) {
    if (process.executable && is_program_name(process.executable->filename().string())) out.push_back(process.pid);
  }
  return out;
}

// Asks the tool's processes to end, wherever they were started from, kills
// those still there after a grace period, and tells whether there was any.
bool end_tool() {
  // Only processes that took the SIGTERM are kept; this set bounds both the wait and the later
  // SIGKILL.
  std::vector<pid_t> signalled;
  for (const pid_t pid : tool_processes())
    if (platform::send_signal(pid, SIGTERM)) signalled.push_back(pid);
  // With nothing signalled there is nothing to wait for; stop_zapret passes this false on as
  // `success`.
  if (signalled.empty()) return false;

  // The steady clock keeps a change of the system time from stretching the wait. The loop looks
  // every 20 ms, so a tool that ends at once costs little and a stubborn one about 2 s.
  const auto deadline = std::chrono::steady_clock::now() + kEndGrace;
  auto still_alive = [&] { return std::any_of(signalled.begin(), signalled.end(), platform::process_alive); };
  while (still_alive() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Looked up again, so that a process id taken over meanwhile is left alone.
  for (const pid_t pid : tool_processes())
    if (std::find(signalled.begin(), signalled.end(), pid) != signalled.end()) platform::send_signal(pid, SIGKILL);
  // True means that a process was signalled, not that it is gone: the outcome of the SIGKILL is
  // not looked at.
  return true;
}

json status_answer() {
  // Asked once, so that the two fields of the answer cannot disagree.
  const bool running = zapret_running();
  return {{"running", running}, {"status", running ? "running" : "stopped"}};
}

// Accepts one path component: `general.bat` passes, while `../x.sh`, `/bin/x` and `..` do not. An
// absolute name would otherwise replace the root when the two are joined. An empty name and `.`
// pass, but then name the folder itself, which start_zapret refuses as no regular file.
bool plain_file_name(std::string_view name) {
  return name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos && name != "..";
}

// The unit is tried first. A systemctl that cannot be run ends the start with an error, whereas
// one that runs and exits with, say, 5 leads on to the script.
std::expected<json, std::string> start_zapret(const std::optional<std::string>& folder,
                                              const std::optional<std::string>& script) {
  auto root = validate_zapret_dir(folder);
  if (!root) return std::unexpected(std::move(root.error()));
  auto service = control_service("start");
  if (!service) return std::unexpected(std::move(service.error()));
  if (*service == 0) return json{{"method", "service"}, {"success", true}};

  const std::string name = script.value_or(std::string(kDefaultScript));
  std::error_code error;
  const fs::path file = *root / name;
  // With the error code overload a failed look-up does not throw; it counts as a missing file.
  if (!plain_file_name(name) || !fs::is_regular_file(file, error)) return std::unexpected(fmt::format("{} not found", name));
  // Whatever the script itself reports, it has been run.
  auto ran = platform::run_program_quietly({"/bin/sh", file.string()}, kScriptLimit);
  if (!ran) return std::unexpected(std::move(ran.error()));
  return json{{"method", "bat"}, {"script", name}, {"success", true}};
}

// The folder plays no part: the tool is ended by its name, as wherever it
// was started from.
json stop_zapret() {
  (void)control_service("stop");
  // Comes after the unit was asked to stop, so that a stopped unit does not bring its program
  // back. The systemctl outcome is ignored because the tool may have been started by a script,
  // without the unit.
  return json{{"success", end_tool()}};
}

// A domain the list can hold as one line.
bool acceptable_domain(std::string_view domain) {
  return std::none_of(domain.begin(), domain.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Without the unsigned cast, bytes from 0x80 could compare as negative and UTF-8 names would
    // be refused. A line feed must not get through: `a.com\nb.com` would become two entries.
    return byte <= 0x20 || byte == 0x7f;
  });
}

std::string trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kSpace);
  // Text of white space alone becomes an empty string, which zapret_list_lines keeps as an empty
  // line.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

// For example, `a.com\r\n\r\nb.com` gives `a.com`, an empty line and `b.com`; `a.com\n` gives one
// line, and an empty text gives none.
std::vector<std::string> zapret_list_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(trimmed(line));
    // After the last line `end` is the text's size, so `start` lands one past it and the loop
    // ends.
    start = end + 1;
  }
  return lines;
}

namespace {

std::expected<std::string, std::string> read_list(const fs::path& file) {
  std::error_code error;
  // A missing list reads as empty, so that an add can begin a new one. A check that fails for
  // another reason must stay an error, or the edit would treat an unread list as empty.
  if (!fs::exists(file, error)) {
    if (error) return std::unexpected(error.message());
    return std::string();
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("Failed to read {}: {}", kListFile, system_text(errno)));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(fmt::format("Failed to read {}: {}", kListFile, system_text(errno)));
  // Refused before any edit, which leaves such a file as it is.
  if (!core::is_valid_utf8(text)) return std::unexpected(fmt::format("{} is not valid UTF-8 text", kListFile));
  return text;
}

// Readers see the old list or the new one, never a part; the list keeps
// its permissions.
std::expected<void, std::string> replace_list(const fs::path& file, std::string_view text) {
  struct stat before {};
  // The replacement is a new file, so the old mode has to be read first. The mask drops the file
  // type: 0100600 becomes 0600. A list that does not exist yet gets 0644.
  const mode_t mode = ::stat(file.c_str(), &before) == 0 ? (before.st_mode & 07777) : 0644;
  if (auto written = core::replace_file(file, text, mode); !written)
    return std::unexpected(fmt::format("Failed to write {}: {}", kListFile, written.error()));
  return {};
}

// Held while a list is read, changed and written back: a mutex between our
// own jobs, and an advisory lock on the `lists` folder for anything else that
// takes it. The folder lock is skipped when the folder cannot be opened; the
// write then fails by itself.
class ListLock {
 public:
  explicit ListLock(const fs::path& folder)
      : guard_(mutex()), folder_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (folder_) {
      // A signal can interrupt the wait, so EINTR tries again; after any other failure the edit
      // goes on under the mutex alone.
      while (::flock(folder_.get(), LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }

 private:
  // One mutex for the whole process, so edits of two different tool folders wait for each other
  // too.
  static std::mutex& mutex() {
    static std::mutex value;
    return value;
  }
  // The order of these members matters: the mutex is taken before the folder is opened, and it is
  // released last, after the descriptor that carries the folder lock is gone.
  std::lock_guard<std::mutex> guard_;
  core::UniqueFd folder_;
};

}  // namespace

bool is_zapret_dir(const fs::path& folder) {
  // An empty folder would leave the marks as relative paths, and the current directory would be
  // tested instead.
  if (folder.empty()) return false;
  std::error_code error;
  return std::any_of(kFolderMarks.begin(), kFolderMarks.end(),
                     [&](std::string_view mark) { return fs::exists(folder / mark, error); });
}

std::expected<fs::path, std::string> validate_zapret_dir(const std::optional<std::string>& folder) {
  if (!folder || folder->empty()) return std::unexpected(std::string("Zapret path not configured"));
  if (!is_zapret_dir(*folder)) return std::unexpected(std::string("Invalid Zapret directory (bin/winws.exe not found)"));
  return fs::path(*folder);
}

std::optional<fs::path> detect_zapret_dir(const std::optional<fs::path>& home) {
  for (const auto& probe : kProbes) {
    if (probe.in_home && !home) continue;
    const fs::path folder = probe.in_home ? *home / probe.path : fs::path(probe.path);
    if (is_zapret_dir(folder)) return folder;
  }
  return std::nullopt;
}

std::expected<json, std::string> zapret_service_control(const std::optional<std::string>& folder,
                                                        std::string_view mode,
                                                        const std::optional<std::string>& script) {
  // Status and stop ignore `folder`, so they also work while no path is configured.
  if (mode == "status") return status_answer();
  if (mode == "start") return start_zapret(folder, script);
  if (mode == "stop") return stop_zapret();
  if (mode == "restart") {
    (void)stop_zapret();
    // Comes on top of the stop's own wait. The stop's result is dropped, so a restart also starts
    // a tool that was not running.
    std::this_thread::sleep_for(kRestartPause);
    return start_zapret(folder, script);
  }
  return std::unexpected(std::string("Invalid service command"));
}

std::optional<std::string> edit_zapret_list(std::string_view text, const std::vector<std::string>& domains,
                                            bool adding) {
  auto lines = zapret_list_lines(text);
  bool changed = false;
  for (const auto& domain : domains) {
    // Searches the list as changed so far, so a domain given twice is added once: `x.com`, `x.com`
    // on `a.com` gives `a.com\nx.com`. Case counts in the comparison.
    const auto found = std::find(lines.begin(), lines.end(), domain);
    if (adding && found == lines.end()) {
      lines.push_back(domain);
      changed = true;
    } else if (!adding && found != lines.end()) {
      lines.erase(found);
      changed = true;
    }
  }
  // Joining would also normalise line ends and white space, so an edit without effect must return
  // none to leave the file untouched.
  if (!changed) return std::nullopt;
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The break goes before every line but the first. Removing the only line therefore yields an
    // empty text, which is still a change and not none.
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  return joined;
}

std::expected<json, std::string> update_zapret_list(const std::optional<std::string>& folder,
                                                    const std::optional<std::vector<std::string>>& domains,
                                                    bool adding) {
  auto root = validate_zapret_dir(folder);
  if (!root) return std::unexpected(std::move(root.error()));
  const std::vector<std::string> given = domains.value_or(std::vector<std::string>{});
  // All domains are checked before the lock and the read, so one bad entry refuses the whole
  // request and nothing is half applied.
  for (const auto& domain : given)
    if (!acceptable_domain(domain)) return std::unexpected(fmt::format("Invalid domain: {}", domain));

  const fs::path file = *root / kListFile;
  // Held until the function returns. Locking the write alone would let two edits read the same old
  // text, and the later one would undo the earlier.
  const ListLock lock(file.parent_path());
  auto text = read_list(file);
  if (!text) return std::unexpected(std::move(text.error()));
  const auto edited = edit_zapret_list(*text, given, adding);
  const bool changed = edited.has_value();
  if (changed) {
    if (auto written = replace_list(file, *edited); !written) return std::unexpected(std::move(written.error()));
    MELVRA_INFO(kTarget, log::tag::net, "list-general.txt updated");
  }
  return json{{"changed", changed}, {"success", true}};
}

void zapret_autostart_job(const fs::path& folder) {
  // Keeps an autostart from running the script again beside a tool that is already up.
  if (zapret_running()) return;
  (void)start_zapret(folder.string(), std::nullopt);
}

core::Task<fw::Result<fw::Reply>> zapret_command(fw::AppHandle app, fw::Invoke invoke) {
  auto args = core::args::required<ZapretArgs>(invoke.args_or_empty(), "args", kZapretCommand);
  if (!args) co_return std::unexpected(std::move(args.error()));
  std::optional<fs::path> home;
  // An unknown home folder is no error; "detect" then tries the absolute places only.
  if (auto found = app.home_dir()) home = std::move(*found);

  // The job owns its arguments, since it runs on another thread and must not reach into the
  // coroutine's locals.
  auto job = [args = std::move(*args), home = std::move(home)]() -> std::expected<json, std::string> {
    const auto& action = args.action;
    if (action == "detect") {
      if (auto folder = detect_zapret_dir(home)) return json{{"found", true}, {"path", folder->string()}};
      return json{{"found", false}};
    }
    if (action == "validate_path") return json{{"valid", args.path && is_zapret_dir(*args.path)}};
    // A missing mode means "status", which changes nothing.
    if (action == "service_control") return zapret_service_control(args.path, args.mode.value_or("status"), args.script);
    if (action == "update_domains") return update_zapret_list(args.path, args.domains, true);
    if (action == "remove_domains") return update_zapret_list(args.path, args.domains, false);
    return std::unexpected(std::string("Unknown action"));
  };
  auto done = co_await core::run_blocking(app.blocking(), std::move(job));
  // There are two layers of failure: the outer one says that the job did not complete, the inner
  // one carries the action's own error text.
  if (!done) co_return std::unexpected(fmt::format("Task join error: {}", done.error()));
  if (!*done) co_return std::unexpected(std::move(done->error()));
  co_return fw::Reply(std::move(**done));
}

}  // namespace melvra::integrations

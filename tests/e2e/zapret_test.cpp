// The DPI-bypass tool's control end to end, through the driver: a fake
// `systemctl` first on PATH records what it is asked and exits as the test
// says, the tool's program is a copy of `sleep` under the tool's names, inside
// and outside the tool folder, and the tool folders live in a temporary
// folder. The status is system-wide, so the tests of this program hold one
// ctest resource lock and never run side by side.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/drive.h"
#include "support/eventually.h"
#include "support/run_command.h"
#include "support/temp_home.h"

// Each test builds a scratch folder, starts the driver with options() so that the folder's
// `systemctl` is found first, sends requests through zapret() or control(), and compares the whole
// answer with a value made by ok() or err(). What the driver did besides answering is read back
// from files: systemctl.log for service calls, script.log for scripts run, and the domain list
// itself. Both logs only grow during a test, so later checks expect the earlier lines as well.
// service_exits() may be called between requests, because the fake reads its exit code at each
// run. Processes made by run_program_at() stay up until their holder is cleared, which has to
// happen before a check that counts on none running.
extern char** environ;

namespace melvra {
namespace {

namespace fs = std::filesystem;
using test::ChildProcess;
using test::Drive;
using test::DriveOptions;
using test::alive;
using test::Json;
using test::read_file;
using test::write_file;

// A process of the tool's names that this test did not start (the machine's
// own tool, or another test run): the status then cannot be "stopped".
bool foreign_tool_running(const fs::path& ours) {
  // Entries of /proc that are no process have no `exe` link, and a process can end while the loop
  // runs. The overload with an error code turns both into a skipped entry instead of an exception.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code error;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", error);
    if (error || !alive(std::atoi(entry.path().filename().c_str()))) continue;
    const auto name = exe.filename().string();
    // rfind with position 0 can match only at the start, so this is a prefix test: a program below
    // `ours`, such as elsewhere/nfqws in the test's folder, is not foreign.
    if ((name == "nfqws" || name == "winws.exe") && exe.string().rfind(ours.string(), 0) != 0) return true;
  }
  return false;
}

// `program` started with `name` as its first argument (its command line
// begins with it), killed and reaped when it goes.
class RunningUnderName {
 public:
  // The kernel's `exe` link names the file that was run, while the command line begins with
  // whatever is passed here. With `sleep` run under the name "nfqws", the two disagree, which is
  // what the stop test needs. The 600 seconds outlast the checks; the destructor ends the process
  // earlier.
  RunningUnderName(const fs::path& program, std::string name) {
    std::string duration = "600";
    char* argv[] = {name.data(), duration.data(), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ), 0);
  }
  ~RunningUnderName() {
    // A pid that is not positive must never reach kill(): -1 would signal every process the user
    // may signal, and 0 the test's own process group.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // The object owns its process. A copy would kill and reap the same pid a second time, when the
  // system may already have given it to another process.
  RunningUnderName(const RunningUnderName&) = delete;
  RunningUnderName& operator=(const RunningUnderName&) = delete;
  pid_t pid() const { return pid_; }

 private:
  // Stays at -1 until a spawn has stored a pid, which the destructor takes as nothing to end.
  pid_t pid_ = -1;
};

void make_executable(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  write_file(path, content);
  // Replaces the mode with 0744, so the user running the tests can execute the file whatever the
  // umask was.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  write_file(path, "");
}

std::string system_path() {
  const char* path = std::getenv("PATH");
  // Used when the environment has no PATH, so that the fake's shell script can still find `cat`.
  return path != nullptr ? path : "/usr/bin:/bin";
}

// The command has one parameter, itself called `args`, hence the object inside an object. An
// argument of the wrong shape is reported under that name, as ArgumentsAndActionsAreChecked
// expects.
Json zapret(Drive& drive, Json args) { return test::outcome(drive.invoke("zapret", {{"args", std::move(args)}})); }
Json control(Drive& drive, const fs::path& folder, const std::string& mode) {
  return zapret(drive, {{"action", "service_control"}, {"path", folder.string()}, {"mode", mode}});
}

// One line of the list each, none a part of another.
std::string numbered_domain(int i) { return "site-" + std::to_string(i) + ".example"; }

// A complete configuration in which only two things vary: the proxy mode, where "zapret" asks for
// the tool, and the tool's folder.
Json configuration(const std::string& proxy_mode, const fs::path& folder) {
  return {{"window", {{"minimizetotray", true}, {"autolaunch", false}, {"maximized_scale", 100}, {"default_scale", 100}}},
          {"overlay", {{"mode", "compact"}, {"position", "top-right"}, {"opacity", 0.9}}},
          {"routing", {{"platforms", Json::object()}, {"proxy", {{"stream_delivery", "proxy"}, {"proxy_mode", proxy_mode}}}}},
          {"language", "en"},
          {"discord", false},
          {"zapret", folder.string()}};
}

Json ok(Json value) { return {{"ok", std::move(value)}}; }
Json err(const std::string& text) { return {{"err", text}}; }

const Json kRunning = ok({{"running", true}, {"status", "running"}});
const Json kStopped = ok({{"running", false}, {"status", "stopped"}});
const Json kByService = ok({{"method", "service"}, {"success", true}});
Json by_script(const std::string& name) { return ok({{"method", "bat"}, {"script", name}, {"success", true}}); }

class Zapret : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the six X's, so the pattern has to be a writable array
    // and not a string literal.
    char pattern[] = "/tmp/melvra-zapret-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    work_ = pattern;
    // Shell characters and a blank in the folder's name: nothing may read it as a command.
    tool_ = work_ / "zapret tool; $(false)";
    // An empty file is enough to make this a valid tool folder. Tests that need a running
    // winws.exe here copy `sleep` over it.
    touch(tool_ / "bin" / "winws.exe");
    // The fake appends its arguments as one line, so a start is logged as "start zapret". It reads
    // the exit code from a file when it runs, which lets a test change the outcome while the
    // driver is up.
    make_executable(work_ / "bin" / "systemctl",
                    "#!/bin/sh\necho \"$*\" >> '" + (work_ / "systemctl.log").string() + "'\nexit $(cat '" +
                        (work_ / "systemctl.exit").string() + "')\n");
    // By default the service fails, so a start falls through to the folder's script unless the
    // test sets the code to 0.
    service_exits(1);
    const auto sleep = test::find_program("sleep");
    ASSERT_TRUE(sleep);
    sleep_ = *sleep;
  }
  void TearDown() override {
    // The processes are ended before the folder that holds their executables is removed.
    programs_.clear();
    named_.clear();
    std::error_code ignored;
    // The error code keeps a failed clean-up from throwing out of TearDown.
    fs::remove_all(work_, ignored);
  }

  DriveOptions options() const {
    // The fake's folder goes in front of the real PATH and does not replace it, since the scripts
    // still need the system's own programs.
    return {.env = {{"PATH", (work_ / "bin").string() + ":" + system_path()},
                    {"MELVRA_LOG", "melvra_lib::integrations=info"}}};
  }

  void service_exits(int code) { write_file(work_ / "systemctl.exit", std::to_string(code)); }
  // Empty as long as nothing was called: the log is created by the first call, and reading a file
  // that is not there gives an empty text.
  std::string service_calls() const { return read_file(work_ / "systemctl.log"); }

  // A script that notes its own path and fails: its exit code does not matter.
  void add_script(const std::string& name) {
    // The script logs `$0`, the path it was started by, so a test sees which file ran and from
    // which folder. Exit code 3 would show up as a failed start if the code were looked at.
    write_file(tool_ / name, "echo \"$0\" >> '" + (work_ / "script.log").string() + "'\nexit 3\n");
  }
  std::string script_runs() const { return read_file(work_ / "script.log"); }

  // A copy of `sleep` at `path`, running.
  pid_t run_program_at(const fs::path& path) {
    fs::create_directories(path.parent_path());
    // copy_file carries the permissions over, so the copy can be executed. Overwriting is needed
    // for bin/winws.exe, which SetUp has already made as an empty file.
    fs::copy_file(sleep_, path, fs::copy_options::overwrite_existing);
    programs_.push_back(std::make_unique<ChildProcess>(path.string(), std::vector<std::string>{"600"}));
    const pid_t pid = programs_.back()->pid();
    // Until the child has executed the copy, its `exe` link may still name the test program.
    // Without this wait the driver could look at the process table too early and miss the tool.
    EXPECT_TRUE(test::eventually([&] { return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe") == path; }));
    return pid;
  }

  fs::path work_;
  fs::path tool_;
  fs::path sleep_;
  std::vector<std::unique_ptr<ChildProcess>> programs_;
  // A list, because RunningUnderName can be neither copied nor moved: emplace_back builds it in
  // place, and a growing list never relocates its elements.
  std::list<RunningUnderName> named_;
};

TEST_F(Zapret, DetectTakesTheFirstKnownFolderAndValidationKnowsTheThreeMarks) {
  for (const char* system : {"/opt/zapret-discord-youtube", "/opt/zapret", "/opt/Zapret-GUI"}) {
    // On a machine with one of these folders, the first detect below could find it instead of
    // answering that nothing was found.
    if (fs::exists(system)) GTEST_SKIP() << system << " exists on this machine";
  }
  Drive drive(options());
  drive.wait_ready();
  const fs::path downloads = drive.home() / "Downloads";
  EXPECT_EQ(zapret(drive, {{"action", "detect"}}), ok({{"found", false}}));

  fs::create_directories(downloads / "zapret-discord-youtube");  // holds no mark
  // The folder made just before has no mark and is passed over, so a known name alone is not
  // enough for detect.
  touch(downloads / "Zapret-main" / "nfq" / "nfqws");
  EXPECT_EQ(zapret(drive, {{"action", "detect"}}), ok({{"found", true}, {"path", (downloads / "Zapret-main").string()}}));
  // Downloads/Zapret now wins although Zapret-main was there first and is still valid: the order
  // of the known names decides, not the age of the folders.
  touch(downloads / "Zapret" / "service.bat");
  EXPECT_EQ(zapret(drive, {{"action", "detect"}}), ok({{"found", true}, {"path", (downloads / "Zapret").string()}}));

  fs::create_directories(work_ / "empty");
  // An empty or null path is answered with valid false and is not an error, the same as a folder
  // that does not exist.
  const struct {
    const char* name;
    Json path;
    bool valid;
  } cases[] = {
      {"program", tool_.string(), true},
      {"service script only", (downloads / "Zapret").string(), true},
      {"linux program only", (downloads / "Zapret-main").string(), true},
      {"no mark", (work_ / "empty").string(), false},
      {"missing folder", (work_ / "missing").string(), false},
      {"empty path", "", false},
      {"no path", nullptr, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zapret(drive, {{"action", "validate_path"}, {"path", c.path}}), ok({{"valid", c.valid}})) << c.name;
  }
}

TEST_F(Zapret, StatusReadsTheProcessTableWithoutAFolder) {
  // The status covers the whole machine, so a tool running outside this test's folder would turn
  // the expected "stopped" into "running".
  if (foreign_tool_running(work_)) GTEST_SKIP() << "the tool runs on this machine";
  Drive drive(options());
  drive.wait_ready();
  // A request without a mode is answered as a status request.
  EXPECT_EQ(zapret(drive, {{"action", "service_control"}}), kStopped);
  // Anywhere on the system, under either name.
  const pid_t linux_program = run_program_at(work_ / "elsewhere" / "nfqws");
  EXPECT_EQ(zapret(drive, {{"action", "service_control"}, {"mode", "status"}}), kRunning);
  programs_.clear();
  // Confirms that the process is really gone, so that a wrong status in the next check can only
  // come from the driver.
  ASSERT_FALSE(alive(linux_program));
  EXPECT_EQ(zapret(drive, {{"action", "service_control"}}), kStopped);
  run_program_at(work_ / "elsewhere" / "winws.exe");
  EXPECT_EQ(zapret(drive, {{"action", "service_control"}}), kRunning);
  EXPECT_EQ(service_calls(), "") << "the status runs no program";
}

TEST_F(Zapret, StartUsesTheServiceAndElseRunsTheFolderScript) {
  Drive drive(options());
  drive.wait_ready();
  // With exit code 0 the service is enough: the answer names the method "service" and no script
  // runs.
  service_exits(0);
  EXPECT_EQ(control(drive, tool_, "start"), kByService);
  EXPECT_EQ(service_calls(), "start zapret\n");
  EXPECT_EQ(script_runs(), "");

  // The service does not start: the script runs whatever it exits with.
  service_exits(5);
  add_script("general.bat");
  // With no script named, general.bat is taken. The log is read straight after the answer, so the
  // answer may come only once the script has written its line.
  EXPECT_EQ(control(drive, tool_, "start"), by_script("general.bat"));
  EXPECT_EQ(script_runs(), (tool_ / "general.bat").string() + "\n");
  add_script("alt start.bat");
  EXPECT_EQ(zapret(drive, {{"action", "service_control"}, {"mode", "start"}, {"path", tool_.string()},
                           {"script", "alt start.bat"}}),
            by_script("alt start.bat"));
  EXPECT_EQ(script_runs(), (tool_ / "general.bat").string() + "\n" + (tool_ / "alt start.bat").string() + "\n");

  // Both scripts exist, so the refusals of "../outside.bat" and "sub/inner.bat" below come from
  // the form of the name: a script has to lie directly in the tool folder.
  write_file(work_ / "outside.bat", "exit 0\n");
  fs::create_directories(tool_ / "sub");
  write_file(tool_ / "sub" / "inner.bat", "exit 0\n");
  const struct {
    const char* name;
    Json args;
    Json answer;
  } failures[] = {
      {"no folder", {{"mode", "start"}}, err("Zapret path not configured")},
      {"not a tool folder", {{"mode", "start"}, {"path", work_.string()}}, err("Invalid Zapret directory (bin/winws.exe not found)")},
      {"missing script", {{"mode", "start"}, {"path", tool_.string()}, {"script", "other.bat"}}, err("other.bat not found")},
      {"parent folder", {{"mode", "start"}, {"path", tool_.string()}, {"script", "../outside.bat"}}, err("../outside.bat not found")},
      {"sub folder", {{"mode", "start"}, {"path", tool_.string()}, {"script", "sub/inner.bat"}}, err("sub/inner.bat not found")},
      {"dot dot", {{"mode", "start"}, {"path", tool_.string()}, {"script", ".."}}, err(".. not found")},
      {"unknown mode", {{"mode", "pause"}, {"path", tool_.string()}}, err("Invalid service command")},
  };
  for (const auto& c : failures) {
    Json args = c.args;
    // Shared by all rows, so it is filled in here and the table shows only what differs.
    args["action"] = "service_control";
    EXPECT_EQ(zapret(drive, args), c.answer) << c.name;
  }
  fs::remove(tool_ / "general.bat");
  EXPECT_EQ(control(drive, tool_, "start"), err("general.bat not found"));
  // Unchanged since the last successful start: none of the refused requests ran a script.
  EXPECT_EQ(script_runs(), (tool_ / "general.bat").string() + "\n" + (tool_ / "alt start.bat").string() + "\n");
}

TEST_F(Zapret, StopEndsEveryProcessWhoseExecutableHasTheToolsNameAndNoOther) {
  // Stop works by executable name across the machine, so without this skip the test could end a
  // tool it did not start, and the second stop could report success.
  if (foreign_tool_running(work_)) GTEST_SKIP() << "the tool runs on this machine";
  Drive drive(options());
  drive.wait_ready();
  const auto ends = [&](const Json& args) {
    // Three processes that must end: both names, inside the tool folder and outside it. A fresh
    // set is started for every call of `ends`.
    const std::vector<pid_t> tools = {run_program_at(tool_ / "bin" / "winws.exe"), run_program_at(tool_ / "nfq" / "nfqws"),
                                      run_program_at(work_ / "other tool" / "nfqws")};
    // The name only in a folder, in a longer file name or in the command line.
    const std::vector<pid_t> others = {
        run_program_at(tool_ / "bin" / "helper"), run_program_at(work_ / "nfqws" / "sleep"),
        run_program_at(work_ / "nfqws-copy"), named_.emplace_back(sleep_, "nfqws").pid()};
    // `success` tells whether a process was ended, not how the service answered: the fake exits
    // with 1 during the whole test, yet the first stop succeeds. The second finds only the four
    // bystanders and answers false.
    EXPECT_EQ(zapret(drive, args), ok({{"success", true}})) << args;
    for (const pid_t pid : tools) EXPECT_FALSE(alive(pid)) << args;
    for (const pid_t pid : others) EXPECT_TRUE(alive(pid)) << args;
    // Nothing of the name left to end.
    EXPECT_EQ(zapret(drive, args), ok({{"success", false}})) << args;
    // The bystanders are still running; they go here so that the next round can copy its programs
    // and start from nothing.
    programs_.clear();
    named_.clear();
  };
  // The folder is not consulted: with one, without one, or with another.
  ends({{"action", "service_control"}, {"mode", "stop"}});
  ends({{"action", "service_control"}, {"mode", "stop"}, {"path", tool_.string()}});
  ends({{"action", "service_control"}, {"mode", "stop"}, {"path", (work_ / "elsewhere").string()}});
  std::string stops;
  // Three rounds with two stops each give six lines: the service is asked to stop even when no
  // process is left.
  for (int i = 0; i < 6; ++i) stops += "stop zapret\n";
  EXPECT_EQ(service_calls(), stops);
}

TEST_F(Zapret, RestartStopsTheToolAndStartsItAgain) {
  // Restart includes the stop by name, which would also reach a tool started outside this test.
  if (foreign_tool_running(work_)) GTEST_SKIP() << "the tool runs on this machine";
  Drive drive(options());
  drive.wait_ready();
  const pid_t inside = run_program_at(tool_ / "nfq" / "nfqws");
  const pid_t outside = run_program_at(work_ / "other tool" / "winws.exe");
  add_script("general.bat");
  // The fake still exits with 1, so the start half of the restart goes through the folder's
  // script.
  EXPECT_EQ(control(drive, tool_, "restart"), by_script("general.bat"));
  EXPECT_FALSE(alive(inside));
  EXPECT_FALSE(alive(outside));
  EXPECT_EQ(service_calls(), "stop zapret\nstart zapret\n");
  EXPECT_EQ(script_runs(), (tool_ / "general.bat").string() + "\n");

  // Without a folder the tool still ends; only the start needs one.
  const pid_t again = run_program_at(tool_ / "nfq" / "nfqws");
  // The error comes from the start half, after the stop has been carried out, so a failed restart
  // can still leave the tool ended. The missing folder is noticed before the service is asked to
  // start, which is why the log gains only a stop.
  EXPECT_EQ(zapret(drive, {{"action", "service_control"}, {"mode", "restart"}}), err("Zapret path not configured"));
  EXPECT_FALSE(alive(again));
  EXPECT_EQ(service_calls(), "stop zapret\nstart zapret\nstop zapret\n");
}

TEST_F(Zapret, ArgumentsAndActionsAreChecked) {
  Drive drive(options());
  drive.wait_ready();
  EXPECT_EQ(zapret(drive, {{"action", "install"}}), err("Unknown action"));
  // The array form holds the fields in order.
  EXPECT_EQ(zapret(drive, Json::array({"validate_path", tool_.string(), nullptr, nullptr, nullptr, nullptr})), ok({{"valid", true}}));
  // Keys it does not know are ignored; `enabled` is read by no action but must be a boolean.
  EXPECT_EQ(zapret(drive, {{"action", "validate_path"}, {"path", tool_.string()}, {"extra", 1}, {"enabled", true}}),
            ok({{"valid", true}}));
  // One fault each: no action, a text where a boolean belongs, and a single text where a list
  // belongs.
  for (const Json& args : {Json{{"path", tool_.string()}}, Json{{"action", "detect"}, {"enabled", "yes"}},
                           Json{{"action", "update_domains"}, {"domains", "a.com"}}}) {
    const Json answer = zapret(drive, args);
    // Has to be fatal, because the next line reads the key from a const value, which is not
    // allowed when the key is missing.
    ASSERT_TRUE(answer.contains("err")) << args << " " << answer;
    // Only the beginning of the message is fixed; what follows about the particular fault is left
    // open.
    EXPECT_EQ(answer["err"].get<std::string>().rfind("invalid args `args` for command `zapret`", 0), 0U) << answer;
  }
}

TEST_F(Zapret, DomainListEdits) {
  Drive drive(options());
  drive.wait_ready();
  const fs::path list = tool_ / "lists" / "list-general.txt";
  // A changed list is written with its lines trimmed, joined by a bare line feed and without one
  // at the end: "a.com\r\nb.com\r\n" plus c.com gives "a.com\nb.com\nc.com". When nothing changes,
  // the bytes stay, "\r\n" included. Each domain in a removal takes out one line: from a, b, a,
  // one "a.com" leaves b, a and two leave b.
  const struct {
    const char* name;
    std::optional<std::string> before;  // none: no list file
    const char* action;
    Json domains;
    bool changed;
    std::optional<std::string> after;  // none: the file is left exactly as it was
  } cases[] = {
      {"new domain", "a.com\nb.com\n", "update_domains", {"c.com"}, true, "a.com\nb.com\nc.com"},
      {"listed after trimming", "  a.com \r\nb.com\r\n", "update_domains", {"a.com"}, false, std::nullopt},
      {"windows line ends", "a.com\r\nb.com\r\n", "update_domains", {"c.com"}, true, "a.com\nb.com\nc.com"},
      {"case counts", "a.com", "update_domains", {"A.com"}, true, "a.com\nA.com"},
      {"empty lines stay", "a.com\n\n b.com", "update_domains", {"c.com"}, true, "a.com\n\nb.com\nc.com"},
      {"given twice, added once", "", "update_domains", {"a.com", "a.com"}, true, "a.com"},
      {"no list yet", std::nullopt, "update_domains", {"a.com"}, true, "a.com"},
      {"no domains", "a.com\r\n", "update_domains", nullptr, false, std::nullopt},
      {"first of two removed", "a.com\nb.com\na.com", "remove_domains", {"a.com"}, true, "b.com\na.com"},
      {"given twice, both removed", "a.com\nb.com\na.com", "remove_domains", {"a.com", "a.com"}, true, "b.com"},
      {"not listed", "a.com\r\n", "remove_domains", {"b.com"}, false, std::nullopt},
      {"no list to remove from", std::nullopt, "remove_domains", {"a.com"}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from an empty folder, so neither a list nor a leftover from the case
    // before can affect the count at the end of the loop.
    fs::remove_all(tool_ / "lists");
    fs::create_directories(tool_ / "lists");
    if (c.before) write_file(list, *c.before);
    EXPECT_EQ(zapret(drive, {{"action", c.action}, {"path", tool_.string()}, {"domains", c.domains}}),
              ok({{"changed", c.changed}, {"success", true}}));
    // The list exists afterwards if it was there before or the edit created it. A removal without
    // a list creates none.
    EXPECT_EQ(fs::exists(list), c.before || c.after);
    // Falls back from the expected text to the original one, and to an empty text when there was
    // no file at all.
    EXPECT_EQ(read_file(list), c.after.value_or(c.before.value_or("")));
    // Nothing of the rewrite is left beside the list.
    EXPECT_EQ(std::distance(fs::directory_iterator(tool_ / "lists"), fs::directory_iterator()), fs::exists(list) ? 1 : 0);
  }
  EXPECT_NE(drive.stderr_text().find("[net] / list-general.txt updated"), std::string::npos) << drive.stderr_text();

  // The file keeps its permissions across a rewrite.
  write_file(list, "a.com");
  // Mode 0640 differs from the 0644 a new file gets under the usual umask of 022, so a rewrite
  // that forgot to carry the mode over would be noticed.
  fs::permissions(list, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(zapret(drive, {{"action", "update_domains"}, {"path", tool_.string()}, {"domains", {"z.com"}}}),
            ok({{"changed", true}, {"success", true}}));
  EXPECT_EQ(fs::status(list).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(Zapret, DomainListRefusals) {
  Drive drive(options());
  drive.wait_ready();
  const fs::path list = tool_ / "lists" / "list-general.txt";
  fs::create_directories(tool_ / "lists");
  // The "\r\n" makes even a harmless rewrite visible, since writing the list would turn it into
  // "\n" or drop it.
  write_file(list, "a.com\r\n");
  // One bad domain refuses the whole request: "ok.com" comes first in its row and still must not
  // be written. Domains in a request are not trimmed as lines of the file are, so "a.com\t" is an
  // error and does not match the listed a.com.
  const struct {
    const char* name;
    Json args;
    std::string error;
  } cases[] = {
      {"blank inside", {{"action", "update_domains"}, {"domains", {"ok.com", "a b.com"}}}, "Invalid domain: a b.com"},
      {"line break", {{"action", "update_domains"}, {"domains", {"x.com\ny.com"}}}, "Invalid domain: x.com\ny.com"},
      {"tab on removal", {{"action", "remove_domains"}, {"domains", {"a.com\t"}}}, "Invalid domain: a.com\t"},
      {"control character", {{"action", "update_domains"}, {"domains", {std::string("a\x01.com")}}},
       std::string("Invalid domain: a\x01.com")},
  };
  for (const auto& c : cases) {
    Json args = c.args;
    args["path"] = tool_.string();
    EXPECT_EQ(zapret(drive, args), err(c.error)) << c.name;
  }
  EXPECT_EQ(read_file(list), "a.com\r\n");

  EXPECT_EQ(zapret(drive, {{"action", "update_domains"}, {"domains", {"a.com"}}}), err("Zapret path not configured"));
  // The bytes ff fe are not valid UTF-8. Such a list is refused and left as it is, so that an edit
  // cannot damage what it could not read.
  write_file(list, "a.com\n\xff\xfe\n");
  Json answer = zapret(drive, {{"action", "update_domains"}, {"path", tool_.string()}, {"domains", {"b.com"}}});
  EXPECT_TRUE(answer.contains("err")) << answer;
  EXPECT_EQ(read_file(list), "a.com\n\xff\xfe\n");

  // Without its folder the list cannot be written, and the folder is not made.
  fs::remove_all(tool_ / "lists");
  answer = zapret(drive, {{"action", "update_domains"}, {"path", tool_.string()}, {"domains", {"b.com"}}});
  EXPECT_TRUE(answer.contains("err")) << answer;
  EXPECT_FALSE(fs::exists(tool_ / "lists"));
}

TEST_F(Zapret, EditsAtTheSameTimeLoseNothing) {
  Drive drive(options());
  drive.wait_ready();
  fs::create_directories(tool_ / "lists");
  constexpr int kEdits = 16;
  // The ids are numbered by hand from the next free one, because send() is used here without
  // waiting and each answer must be matched to its request later.
  const std::int64_t first = drive.next_id();
  // All sixteen requests go out before any answer is read, so the edits can overlap. Each one
  // reads the list, adds a line and writes it back; two doing so from the same old text would lose
  // one of the domains.
  for (int i = 0; i < kEdits; ++i) {
    drive.send({{"id", first + i},
                {"cmd", "zapret"},
                {"args", {{"args", {{"action", "update_domains"}, {"path", tool_.string()}, {"domains", {numbered_domain(i)}}}}}}});
  }
  for (int i = 0; i < kEdits; ++i) {
    const Json answer = drive.read_until([&](const Json& line) { return line.value("id", std::int64_t{0}) == first + i; });
    EXPECT_EQ(test::outcome(answer), ok({{"changed", true}, {"success", true}}));
  }
  // The list has no line feed at its end, so one is added to let the last domain match the same
  // "domain and line feed" search as the others.
  const std::string text = read_file(tool_ / "lists" / "list-general.txt") + "\n";
  for (int i = 0; i < kEdits; ++i) EXPECT_NE(text.find(numbered_domain(i) + "\n"), std::string::npos) << text;
}

TEST_F(Zapret, TheFirstConfigurationStartsTheToolInZapretMode) {
  if (foreign_tool_running(work_)) GTEST_SKIP() << "the tool runs on this machine";
  add_script("general.bat");
  // The service refuses, so the start goes on to the script, whose log gives the test something to
  // wait for.
  service_exits(4);
  Drive drive(options());
  drive.wait_ready();
  ASSERT_EQ(drive.invoke("configure_runtime", {{"configuration", configuration("zapret", tool_)}})["ok"], nullptr);
  // The answer to configure_runtime does not promise that the start has finished, so the script's
  // line is waited for.
  ASSERT_TRUE(test::eventually([&] { return !script_runs().empty(); })) << drive.stderr_text();
  EXPECT_EQ(service_calls(), "start zapret\n");
  EXPECT_EQ(script_runs(), (tool_ / "general.bat").string() + "\n");
  // Only the first configuration starts it.
  ASSERT_EQ(drive.invoke("configure_runtime", {{"configuration", configuration("zapret", tool_)}})["ok"], nullptr);
  // Closing the input lets the driver finish. The calls are counted only after it has exited, so a
  // late second start would still show up in the log.
  drive.close_input();
  EXPECT_EQ(drive.wait_exit(), 0);
  EXPECT_EQ(service_calls(), "start zapret\n");
}

TEST_F(Zapret, TheFirstConfigurationLeavesARunningToolAlone) {
  add_script("general.bat");
  // Started before the driver, so the tool is already in the process table when the configuration
  // arrives. No skip for a foreign tool is needed: one would only be a further reason not to
  // start.
  run_program_at(work_ / "elsewhere" / "nfqws");
  Drive drive(options());
  drive.wait_ready();
  ASSERT_EQ(drive.invoke("configure_runtime", {{"configuration", configuration("zapret", tool_)}})["ok"], nullptr);
  // The driver ends only once its blocking jobs have.
  drive.close_input();
  EXPECT_EQ(drive.wait_exit(), 0);
  // A start would have left a trace in this log and, as the fake exits with 1, in the script's log
  // too.
  EXPECT_EQ(service_calls(), "");
  EXPECT_EQ(script_runs(), "");
}

}  // namespace
}  // namespace melvra

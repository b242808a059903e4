// The updater and the installer launch end to end: the driver downloads from
// a local HTTPS server signed by a test CA, and hands the installer to fake
// pkexec, apt-get, dnf and rpm that come first on PATH and record their
// arguments and the bytes they were given.
#include <sys/stat.h>
#include <sys/wait.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "core/codec.h"
#include "support/drive.h"
#include "support/eventually.h"
#include "support/https_server.h"
#include "support/temp_home.h"
#include "support/test_pki.h"

namespace melvra {
namespace {

namespace fs = std::filesystem;
using test::Drive;
using test::Json;
using test::Reply;
using test::SeenRequest;

constexpr const char* kInstallFailed = "Запуск установщика отменён или завершился ошибкой";

// pkexec: records its command; with FAKE_SWAP set, first renames that file
// over FAKE_SWAP_TARGET (someone swapping the installer once it was
// checked); with FAKE_PKEXEC_EXIT set, ends with it as a declined prompt
// does; else runs the command.
constexpr const char* kFakePkexec = R"sh(#!/bin/sh
echo "pkexec $*" >> "$FAKE_LOG"
if [ -n "$FAKE_SWAP" ]; then mv -f "$FAKE_SWAP" "$FAKE_SWAP_TARGET"; fi
if [ -n "$FAKE_PKEXEC_EXIT" ]; then exit "$FAKE_PKEXEC_EXIT"; fi
exec "$@"
)sh";

// A package tool: records its arguments and what its last one holds, and
// ends with FAKE_TOOL_EXIT (0 when unset).
constexpr const char* kFakeTool = R"sh(#!/bin/sh
for last in "$@"; do :; done
echo "{} $* ($(cat "$last"))" >> "$FAKE_LOG"
exit "${{FAKE_TOOL_EXIT:-0}}"
)sh";

// A TLS server signed by a fresh CA, and the CA written where the driver
// finds it; plus a folder of fake programs and the file they record into.
class Updates : public ::testing::Test {
 protected:
  void SetUp() override {
    write_executable(bin() / "pkexec", kFakePkexec);
    for (const char* tool : {"apt-get", "dnf", "rpm"}) {
      write_executable(bin() / tool, fmt::format(fmt::runtime(kFakeTool), tool));
    }
    test::write_file(ca_file(), ca_.cert_pem());
  }

  static void write_executable(const fs::path& path, const std::string& text) {
    test::write_file(path, text);
    fs::permissions(path, fs::perms::owner_all);
  }
  fs::path bin() const { return files_.path() / "bin"; }
  fs::path ca_file() const { return files_.path() / "ca.pem"; }
  fs::path fake_log() const { return files_.path() / "fake.log"; }

  test::DriveOptions options(std::map<std::string, std::optional<std::string>> more = {}) const {
    test::DriveOptions out{.env = {{"MELVRA_TEST_EXTRA_ROOTS", ca_file().string()},
                                   {"PATH", fmt::format("{}:{}", bin().string(), std::getenv("PATH"))},
                                   {"FAKE_LOG", fake_log().string()}}};
    out.env.merge(more);
    return out;
  }
  static fs::path cache_dir(const fs::path& home) { return home / ".cache" / "com.melvra.app"; }
  static fs::path cache_dir(const Drive& drive) { return cache_dir(drive.home()); }

  // Downloads `/<name>` (answered with `body`) under `name`; the answer line.
  Json download(Drive& drive, const std::string& name, const std::string& body) {
    {
      std::lock_guard lock(mutex_);
      bodies_[name] = body;
    }
    return drive.invoke("updater", {{"url", server_.url("/" + name)}, {"filename", name}});
  }
  // Downloads `name` and answers its path.
  std::string downloaded(Drive& drive, const std::string& name, const std::string& body) {
    const Json answer = download(drive, name, body);
    if (!answer.contains("ok")) ADD_FAILURE() << answer.dump();
    return answer.contains("ok") ? answer["ok"]["path"].get<std::string>() : std::string();
  }

  std::mutex mutex_;
  std::map<std::string, std::string> bodies_;
  test::TestCa ca_;
  test::TempHome files_;
  test::TestServer server_{[this](const SeenRequest& request) {
                             std::lock_guard lock(mutex_);
                             const auto found = bodies_.find(request.target.substr(1, request.target.find('?') - 1));
                             return found == bodies_.end() ? Reply::text("missing", 404) : Reply::text(found->second);
                           },
                           {.tls = ca_.issue_default()}};
};

bool relaunched(const Drive& drive) {
  const auto lines = drive.transcript();
  return std::ranges::any_of(lines, [](const Json& line) { return line.contains("relaunch"); });
}

TEST_F(Updates, DownloadStreamsWithProgressIntoTheCacheFolder) {
  const std::string body(300000, 'u');
  server_.set_handler([&](const SeenRequest& request) {
    if (request.target == "/chunked") {
      auto reply = Reply::stream({"ab", "cd"}, std::chrono::milliseconds(0));
      reply.chunked = true;
      return reply;
    }
    if (request.target == "/stream") {
      auto reply = Reply::stream({body.substr(0, 100000), body.substr(100000, 100000), body.substr(200000)},
                                 std::chrono::milliseconds(20));
      reply.content_length = body.size();
      return reply;
    }
    return Reply::text("missing", 404);
  });
  Drive drive(options());
  drive.wait_ready();

  // Only a URL: the Linux default name with the version "latest".
  const fs::path target = cache_dir(drive) / "melvra-latest.AppImage";
  EXPECT_EQ(test::outcome(drive.invoke("updater", {{"url", server_.url("/stream")}})),
            (Json{{"ok", {{"success", true}, {"path", target.string()}}}}));
  EXPECT_EQ(test::read_file(target), body);
  EXPECT_FALSE(fs::exists(cache_dir(drive) / "melvra-latest.part"));
  // What was downloaded is remembered by the program, not in a file beside it.
  EXPECT_FALSE(fs::exists(cache_dir(drive) / "melvra-latest.AppImage.sha256"));

  const auto events = drive.events();
  ASSERT_FALSE(events.empty());
  std::uint64_t last = 0;
  for (const auto& event : events) {
    if (event["event"] != "update-download-progress") continue;
    const auto& progress = event["payload"];
    const auto downloaded = progress["downloaded"].get<std::uint64_t>();
    EXPECT_GT(downloaded, last);
    last = downloaded;
    EXPECT_EQ(progress["total"], body.size());
    EXPECT_EQ(progress["percent"], (200 * downloaded + body.size()) / (2 * body.size()));  // rounded
    EXPECT_EQ(event["to"], "*");
  }
  EXPECT_EQ(last, body.size());
  // The pages read the record's fields in the order they were written.
  const auto lines = drive.raw_lines();
  EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& line) {
    return line.find(fmt::format(R"("payload":{{"downloaded":{},"total":{},"percent":100}})", body.size(),
                                 body.size())) != std::string::npos;
  }));
  EXPECT_EQ(server_.requests().at(0).header("Accept-Encoding"), "identity");
  EXPECT_EQ(server_.requests().at(0).header("User-Agent"), "Melvra-Updater");

  // Without a length: no progress, the file is complete all the same; the
  // platform and version pick the name.
  const std::size_t before = drive.events().size();
  EXPECT_EQ(test::outcome(drive.invoke(
                "updater", {{"url", server_.url("/chunked")}, {"platform", "linux-deb"}, {"version", "2.4.0"}})),
            (Json{{"ok", {{"success", true}, {"path", (cache_dir(drive) / "melvra-2.4.0.deb").string()}}}}));
  EXPECT_EQ(test::read_file(cache_dir(drive) / "melvra-2.4.0.deb"), "abcd");
  EXPECT_EQ(drive.events().size(), before);
}

TEST_F(Updates, RefusedAndFailedDownloadsLeaveTheOldFile) {
  test::TestServer plain([](const SeenRequest&) { return Reply::text("installer"); });
  // The handler outlives `plain` on the fixture's server thread: it holds the address alone.
  server_.set_handler([insecure = plain.url("/x.deb")](const SeenRequest& request) {
    if (request.target == "/good") return Reply::text("old installer");
    if (request.target == "/to-http") return Reply::redirect(insecure);
    if (request.target == "/short") {
      auto reply = Reply::text("abc");
      reply.content_length = 100;
      reply.close_after = true;
      return reply;
    }
    if (request.target == "/empty") return Reply::text("");
    return Reply::text("missing", 404);
  });
  Drive drive(options());
  drive.wait_ready();

  EXPECT_EQ(test::outcome(drive.invoke("updater", {{"url", plain.url("/x.deb")}})),
            (Json{{"err", "Update URL must use HTTPS"}}));
  // A text that is no URL gets the parser's reason.
  const struct {
    std::string url;
    std::string reason;
  } unparsable[] = {
      {"melvra-2.deb", "relative URL without a base"},
      {"https://[::1/x.deb", "invalid IPv6 address"},
      {"https://updates.example:99999/x.deb", "invalid port number"},
      {"https://up dates.example/x.deb", "invalid domain character"},
      {"https://user@/x.deb", "empty host"},
      {"https://256.256.256.256/x.deb", "invalid IPv4 address"},
  };
  for (const auto& [url, reason] : unparsable) {
    EXPECT_EQ(test::outcome(drive.invoke("updater", {{"url", url}})), (Json{{"err", reason}})) << url;
  }
  EXPECT_FALSE(fs::exists(cache_dir(drive))) << "a refused URL touches no folder";

  const auto get = [&](const std::string& path, const std::string& name) {
    return test::outcome(drive.invoke("updater", {{"url", server_.url(path)}, {"filename", name}}));
  };
  ASSERT_TRUE(get("/good", "m.deb").contains("ok"));
  const struct {
    std::string path;
    std::string error;
  } failures[] = {
      {"/missing", "Сервер вернул: 404 Not Found"},
      {"/short", "Incomplete update download"},
      {"/empty", "Incomplete update download"},
      {"/to-http", "Insecure update redirect"},
  };
  for (const auto& failure : failures) EXPECT_EQ(get(failure.path, "m.deb"), (Json{{"err", failure.error}})) << failure.path;
  EXPECT_EQ(test::read_file(cache_dir(drive) / "m.deb"), "old installer");
  EXPECT_TRUE(plain.requests().empty()) << "the redirect to http is never followed";

  for (const std::string& name : std::vector<std::string>{"..\\x.exe", "a:b", "sub/x", ".", "..", std::string("a\0b", 3),
                                                          "a\x01z", "tab\t"}) {
    EXPECT_EQ(get("/good", name), (Json{{"err", "Invalid update filename"}})) << name;
  }
}

// A package is installed while the program runs: once the package tool has
// succeeded, the program answers and starts again. The tool is handed a
// checked copy in a private folder, removed afterwards.
TEST_F(Updates, PackagesAreInstalledWhileTheProgramRunsThenItStartsAgain) {
  const struct {
    std::string name;
    bool with_dnf;
    std::string command;  // the installer's command, "{bin}" filled in, the package's path to follow
  } kinds[] = {
      {"melvra-2.deb", true, "{bin}/apt-get install -y"},
      {"melvra-2.rpm", true, "{bin}/dnf install -y"},
      {"melvra-3.rpm", false, "{bin}/rpm -U"},
  };
  for (const auto& kind : kinds) {
    if (!kind.with_dnf) fs::remove(bin() / "dnf");
    fs::remove(fake_log());
    Drive drive(options());
    drive.wait_ready();
    const std::string path = downloaded(drive, kind.name, "package");
    EXPECT_EQ(test::outcome(drive.invoke("install_update", {{"path", path}, {"auto", true}})), (Json{{"ok", nullptr}}));
    drive.read_until([](const Json& line) { return line.contains("relaunch"); });
    const int status = drive.wait_status();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << kind.name << ": " << status;

    const std::string command = fmt::format(fmt::runtime(kind.command), fmt::arg("bin", bin().string()));
    const std::string log = test::read_file(fake_log());
    const std::string head = "pkexec " + command + " ";
    ASSERT_TRUE(log.starts_with(head)) << kind.name << ": " << log;
    const fs::path copy = log.substr(head.size(), log.find('\n') - head.size());
    EXPECT_NE(copy, fs::path(path));
    EXPECT_EQ(copy.filename(), kind.name);
    EXPECT_FALSE(fs::exists(copy.parent_path())) << "the private copy is removed";
    const std::string tool = command.substr(bin().string().size() + 1);
    EXPECT_EQ(log, fmt::format("{}\n{} {} (package)\n", head + copy.string(), tool, copy.string())) << kind.name;
  }
}

// A declined prompt or a failing package tool: the page hears of it and the
// program stays, with nothing started again.
TEST_F(Updates, AFailedInstallAnswersItsTextAndTheProgramStays) {
  const std::map<std::string, std::optional<std::string>> failures[] = {
      {{"FAKE_PKEXEC_EXIT", "126"}},  // the user dismissed the prompt
      {{"FAKE_TOOL_EXIT", "100"}},    // the package tool failed
  };
  for (const auto& failure : failures) {
    fs::remove(fake_log());
    Drive drive(options(failure));
    drive.wait_ready();
    const std::string path = downloaded(drive, "melvra-7.deb", "package");
    EXPECT_EQ(test::outcome(drive.invoke("install_update", {{"path", path}})), (Json{{"err", kInstallFailed}}));
    EXPECT_TRUE(drive.invoke("get_app_version").contains("ok")) << "the program keeps running";
    EXPECT_TRUE(test::read_file(fake_log()).starts_with("pkexec ")) << test::read_file(fake_log());
    drive.close_input();
    EXPECT_EQ(drive.wait_exit(), 0);
    EXPECT_FALSE(relaunched(drive));
  }
}

// The bytes checked are the bytes installed: a file renamed over the
// download once the check is done is not what the package tool gets.
TEST_F(Updates, AFileSwappedInAfterTheCheckIsNotInstalled) {
  const fs::path swapped = files_.path() / "swapped.deb";
  test::write_file(swapped, "swapped in");
  test::TempHome home;
  const fs::path target = cache_dir(home.path()) / "melvra-8.deb";
  auto swapping = options({{"FAKE_SWAP", swapped.string()}, {"FAKE_SWAP_TARGET", target.string()}});
  swapping.home = &home;
  Drive drive(swapping);
  drive.wait_ready();
  ASSERT_EQ(downloaded(drive, "melvra-8.deb", "package"), target.string());
  EXPECT_EQ(test::outcome(drive.invoke("install_update", {{"path", target.string()}})), (Json{{"ok", nullptr}}));
  drive.read_until([](const Json& line) { return line.contains("relaunch"); });
  drive.wait_status();
  EXPECT_EQ(test::read_file(target), "swapped in") << "the swap happened";
  const std::string log = test::read_file(fake_log());
  EXPECT_NE(log.find("(package)"), std::string::npos) << log;
  EXPECT_EQ(log.find("swapped in"), std::string::npos) << log;
}

TEST_F(Updates, AnAppImageIsStartedFromItsCheckedCopyOnceTheProgramHasEnded) {
  Drive drive(options());
  drive.wait_ready();
  const std::string path = downloaded(drive, "melvra-4.AppImage", "#!/bin/sh\necho \"new version $0 $*\" >> \"$FAKE_LOG\"\n");
  EXPECT_EQ(test::outcome(drive.invoke("install_update", {{"path", path}})), (Json{{"ok", nullptr}}));
  EXPECT_EQ(drive.wait_exit(), 0);
  EXPECT_FALSE(relaunched(drive)) << "the new version is what starts";
  ASSERT_TRUE(test::eventually([&] { return !test::read_file(fake_log()).empty(); }));
  const std::string log = test::read_file(fake_log());
  ASSERT_TRUE(log.starts_with("new version ") && log.ends_with(" \n")) << log;
  const fs::path copy = log.substr(12, log.size() - 14);
  EXPECT_NE(copy, fs::path(path));
  EXPECT_EQ(copy.filename(), "melvra-4.AppImage");
  EXPECT_EQ(copy.parent_path().parent_path(), cache_dir(drive));
  EXPECT_EQ(fs::status(copy.parent_path()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(test::read_file(copy), test::read_file(path));
}

// Only what this run of the program downloaded runs, unchanged; any other
// file is refused and the program goes on.
TEST_F(Updates, OnlyWhatThisRunDownloadedIsRun) {
  test::TempHome home;
  const fs::path cache = cache_dir(home.path());
  const std::string body = "#!/bin/sh\necho \"ran $0\" >> \"$FAKE_LOG\"\n";
  const std::string digest = core::hex_encode(core::sha256(std::string_view(body)));
  {
    // An earlier run downloads one and ends without installing it.
    auto earlier = options();
    earlier.home = &home;
    Drive drive(earlier);
    drive.wait_ready();
    ASSERT_FALSE(downloaded(drive, "melvra-5.AppImage", body).empty());
    drive.close_input();
    ASSERT_EQ(drive.wait_exit(), 0);
  }
  auto now = options();
  now.home = &home;
  Drive drive(now);
  drive.wait_ready();
  const fs::path path = downloaded(drive, "melvra-6.deb", "package");
  ASSERT_FALSE(path.empty());
  ASSERT_FALSE(downloaded(drive, "melvra-6.exe", "setup").empty());

  // What a page could write: an installer with a record of its digest.
  test::write_file(cache / "page.AppImage", body);
  test::write_file(cache / "page.AppImage.sha256", digest + "\n");
  const fs::path outside = home.path() / "melvra-6.deb";
  fs::copy_file(path, outside);
  fs::create_symlink(path, cache / "link.deb");
  fs::create_directories(cache / "sub");
  fs::copy_file(path, cache / "sub" / "melvra-6.deb");

  const auto install = [&](const fs::path& candidate) {
    return test::outcome(drive.invoke("install_update", {{"path", candidate.string()}}));
  };
  for (const fs::path& refused : {cache / "melvra-5.AppImage", cache / "page.AppImage", outside, cache / "link.deb",
                                  cache / "sub" / "melvra-6.deb", cache / "gone.deb", cache / "melvra-6.exe"}) {
    EXPECT_EQ(install(refused), (Json{{"err", kInstallFailed}})) << refused;
  }
  test::write_file(path, "package, changed");
  EXPECT_EQ(install(path), (Json{{"err", kInstallFailed}}));
  EXPECT_TRUE(drive.invoke("get_app_version").contains("ok")) << "the program keeps running";
  EXPECT_FALSE(fs::exists(fake_log())) << "no installer ran";
  drive.close_input();
  EXPECT_EQ(drive.wait_exit(), 0);
  EXPECT_FALSE(fs::exists(fake_log())) << "nothing was left to start after the end";
}

// The update's address reaches the log as scheme, host, port and path.
TEST_F(Updates, TheUpdateAddressIsLoggedWithoutItsSecrets) {
  Drive drive(options({{"MELVRA_LOG", "melvra_lib::api=trace"}}));
  drive.wait_ready();
  {
    std::lock_guard lock(mutex_);
    bodies_["m.deb"] = "package";
  }
  const std::string url = server_.url("/m.deb?token=update-token-61f0");
  const std::string with_user = "https://updater-user:updater-pass-5c2e@" + url.substr(std::string("https://").size());
  EXPECT_TRUE(drive.invoke("updater", {{"url", with_user}, {"filename", "m.deb"}}).contains("ok"));
  drive.close_input();
  drive.wait_exit();
  const std::string log = drive.stderr_text();
  EXPECT_NE(log.find("downloading update: " + server_.url("/m.deb") + "?\u2026 -> "), std::string::npos) << log;
  for (const char* secret : {"updater-user", "updater-pass-5c2e", "update-token-61f0"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in the log:\n" << log;
  }
}

}  // namespace
}  // namespace melvra

// The proxy tunnel end to end: the driver downloads the tunnel tool's archive
// from a local HTTPS server (test CA), checks it, unpacks it with the system
// tar and runs the tool, a compiled fake that records what it was given and
// serves SOCKS5 on 127.0.0.1:10808. The port is fixed, so the tests of this
// program hold one ctest resource lock and never run side by side.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/codec.h"
#include "core/files.h"
#include "support/child_process.h"
#include "support/drive.h"
#include "support/eventually.h"
#include "support/https_server.h"
#include "support/run_command.h"
#include "support/temp_home.h"
#include "support/test_pki.h"

namespace melvra {
namespace {

namespace fs = std::filesystem;
using test::Drive;
using test::DriveOptions;
using test::alive;
using test::Json;
using test::read_file;
using test::write_file;
using namespace std::chrono_literals;

// One share URL per kind, each with its own secret text. The first test searches the driver's log
// for "0b5c1a8e", "PUBKEY", "trojan-secret" and "ss-secret", so a changed credential here needs
// the same change there, or that search proves nothing.
constexpr const char* kVless =
    "vless://0b5c1a8e-7f0e-4a57-9d4e-3c2b1a0f9e8d@vpn.example:8443?security=reality&pbk=PUBKEY&sid=ab12&sni=cdn.example#Home";
constexpr const char* kTrojan = "trojan://trojan-secret@vpn.example:443?type=ws&path=%2Fws&host=cdn.example";
// The cipher name has to come out again as "method" in the written configuration, which the first
// test looks for after its loop.
constexpr const char* kShadowsocks = "ss://chacha20-ietf-poly1305:ss-secret@vpn.example:8388";

// Permission bits alone, without the file type. A path that cannot be read gives 0, so a missing
// file fails a comparison with 0600 instead of throwing.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 0777U;
}

// Tries one real connection and closes it without speaking SOCKS. Each call makes its own socket,
// so the function can be polled until the tool listens.
bool socks_port_open() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(10808);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return open;
}

// atol stops at the newline after the number and gives 0 for empty text, so tests read the file
// only once a start has answered or the file is known to exist.
pid_t pid_in(const fs::path& pid_file) { return static_cast<pid_t>(std::atol(read_file(pid_file).c_str())); }

// Counts newlines, so a last line still being written does not count yet. Tests use it on the
// "starts" record to tell how many times the tool was run.
std::size_t line_count(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// A whole configuration in which the proxy section alone varies; the rest is fixed filler, so a
// test shows just the part it is about.
Json configuration(Json proxy) {
  return {{"window", {{"minimizetotray", true}, {"autolaunch", false}, {"maximized_scale", 100}, {"default_scale", 100}}},
          {"overlay", {{"mode", "compact"}, {"position", "top-right"}, {"opacity", 0.9}}},
          {"routing", {{"platforms", Json::object()}, {"proxy", std::move(proxy)}}},
          {"language", "en"},
          {"discord", false}};
}

// Sends the share or proxy URL as a page would, with the arguments nested under "args", and
// reduces the answer line to its outcome, which tests compare as a whole.
Json start(Drive& drive, const std::string& url) {
  return test::outcome(drive.invoke("proxy_control", {{"args", {{"action", "start"}, {"url", url}}}}));
}
Json action(Drive& drive, const std::string& name) {
  return test::outcome(drive.invoke("proxy_control", {{"args", {{"action", name}}}}));
}

// Compared for equality with the entire outcome, so an added, missing or differing field fails a
// test as surely as a wrong status does.
const Json kRunning = {{"ok", {{"running", true}, {"status", "running"}}}};
const Json kStopped = {{"ok", {{"running", false}, {"status", "stopped"}}}};
const Json kTunnel = {{"ok", {{"method", "tunnel"}, {"success", true}}}};
const Json kStoppedOk = {{"ok", {{"success", true}}}};

// Each test gets its own work folder, CA, server and archive. A Drive is a local of the test body,
// so it is gone before TearDown deletes the folder that holds its CA file and the tool's records.
class Tunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/melvra-tunnel-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    work_ = pattern;
    write_file(work_ / "ca.pem", ca_.cert_pem());
    archive_ = make_archive(FAKE_TUNNEL_TOOL);
    // Taken from the bytes just packed, not kept as a constant: tar stores file times, so the
    // archive differs from one run to the next.
    digest_ = core::hex_encode(core::sha256(archive_));
    // Installed before a test creates its driver, so no request can arrive without it. Targets
    // match exactly, and whatever else is asked for gets the 404 that the "not found" case depends
    // on.
    server_.set_handler([this](const test::SeenRequest& request) {
      if (request.target == "/sing-box.tar.gz") return test::Reply::text(archive_).header("Content-Type", "application/gzip");
      if (request.target == "/broken.tar.gz") return test::Reply::text("this is no archive");
      return test::Reply::text("missing", 404);
    });
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ignored;
    fs::remove_all(work_, ignored);
  }

  // A release archive holding `program` as the tool.
  std::string make_archive(const fs::path& program) {
    // The tool sits one folder deep in the archive, under a versioned name. Tests later check that
    // this folder is gone from the tools folder, so the name here and the names there must agree.
    const fs::path package = work_ / "package";
    fs::create_directories(package / "sing-box-1.10.1-linux-amd64");
    fs::copy_file(program, package / "sing-box-1.10.1-linux-amd64" / "sing-box", fs::copy_options::overwrite_existing);
    // With -C the entries start at the versioned folder; without it they would carry the path of
    // the work folder.
    const auto packed = test::run_command(
        {"tar", "-czf", (work_ / "archive.tar.gz").string(), "-C", package.string(), "sing-box-1.10.1-linux-amd64"}, 30s);
    EXPECT_TRUE(packed.succeeded()) << packed.output;
    fs::remove_all(package);
    return read_file(work_ / "archive.tar.gz");
  }

  // Leaving the digest out means the true one. An empty string is a value of its own and is passed
  // on as empty, which is how the "no digest configured" case is made.
  DriveOptions options(std::string path = "/sing-box.tar.gz", std::optional<std::string> digest = std::nullopt) {
    return {.env = {{"MELVRA_TEST_EXTRA_ROOTS", (work_ / "ca.pem").string()},
                    {"MELVRA_TEST_TUNNEL_ARCHIVE_URL", server_.url(path)},
                    {"MELVRA_TEST_TUNNEL_ARCHIVE_SHA256", digest.value_or(digest_)},
                    {"MELVRA_LOG", "melvra_lib::integrations=info,melvra::stream=info"},
                    {"FAKE_TUNNEL_RECORD", (work_ / "record").string()}}};
  }

  // The fake writes beside the FAKE_TUNNEL_RECORD path, one file per kind of record. Tests take
  // empty text to mean that nothing was recorded yet.
  std::string recorded(const char* what) const { return read_file(work_ / (std::string("record.") + what)); }
  // Counts every request the server saw, refused ones included: a download answered with 404 adds
  // 1.
  std::size_t downloads() const { return server_.requests().size(); }

  // Order matters here: server_ is built with a certificate issued by ca_, so ca_ has to be
  // declared first.
  fs::path work_;
  test::TestCa ca_;
  test::TestServer server_{{}, {.tls = ca_.issue_default()}};
  std::string archive_;
  std::string digest_;
};

// One driver serves all three URLs without a stop in between, so the second and third start each
// replace a running tunnel. That is why the end expects three starts but one download.
TEST_F(Tunnel, EachShareKindRunsTheVerifiedToolUntilStopped) {
  Drive drive(options());
  drive.wait_ready();
  const fs::path data = drive.data_dir();
  const fs::path config = data / "sing-box-config.json";

  for (const char* url : {kVless, kTrojan, kShadowsocks}) {
    SCOPED_TRACE(url);
    // Without this the wait below would be satisfied at once by the configuration recorded for the
    // previous URL.
    fs::remove(work_ / "record.config");
    ASSERT_EQ(start(drive, url), kTunnel);
    ASSERT_TRUE(test::eventually([&] { return !recorded("config").empty(); })) << drive.stderr_text();
    EXPECT_EQ(recorded("args"), "run\n-c\n" + config.string() + "\n");
    EXPECT_EQ(recorded("config"), read_file(config));
    EXPECT_EQ(mode_of(config), 0600U);
    EXPECT_EQ(read_file(data / ".proxy_active"), "socks5://127.0.0.1:10808");
    EXPECT_EQ(mode_of(data / ".proxy_active"), 0600U);
    EXPECT_EQ(action(drive, "status"), kRunning);
    // Polled, because the tool may record its configuration before it listens on the port.
    EXPECT_TRUE(test::eventually(socks_port_open));
  }
  // Read after the loop, so this is the configuration of the last URL, the Shadowsocks one.
  const std::string config_text = read_file(config);
  EXPECT_NE(config_text.find("\"method\": \"chacha20-ietf-poly1305\""), std::string::npos) << config_text;

  // Installed once, with its digest recorded, and nothing of the archive left.
  EXPECT_EQ(downloads(), 1U);
  EXPECT_EQ(mode_of(data / "tools"), 0700U);
  EXPECT_EQ(mode_of(data / "tools" / "sing-box"), 0755U);
  EXPECT_EQ(mode_of(data / "tools" / "sing-box.sha256"), 0600U);
  EXPECT_FALSE(fs::exists(data / "tools" / "sing-box.tar.gz"));
  EXPECT_FALSE(fs::exists(data / "tools" / "sing-box-1.10.1-linux-amd64"));
  EXPECT_EQ(line_count(recorded("starts")), 3U);

  // Read while the tool still runs, to have a process to ask about after the stop. The check that
  // follows the stop does not poll: the answer may come only once the process has ended.
  const pid_t tool = pid_in(data / "sing-box.pid");
  ASSERT_TRUE(alive(tool));
  EXPECT_EQ(action(drive, "stop"), kStoppedOk);
  EXPECT_FALSE(alive(tool));
  EXPECT_EQ(action(drive, "status"), kStopped);
  EXPECT_FALSE(fs::exists(data / ".proxy_active"));
  // Stopping with nothing running is a success too, not an error.
  EXPECT_EQ(action(drive, "stop"), kStoppedOk);

  // The log names the tool and its port, never a credential.
  const std::string log = drive.stderr_text();
  EXPECT_NE(log.find("sing-box tunnel started on 127.0.0.1:10808"), std::string::npos) << log;
  for (const char* secret : {"0b5c1a8e", "trojan-secret", "ss-secret", "PUBKEY"}) EXPECT_EQ(log.find(secret), std::string::npos);
}

TEST_F(Tunnel, AToolThatExitsBySelfIsReportedStopped) {
  Drive drive(options());
  drive.wait_ready();
  ASSERT_EQ(start(drive, kVless), kTunnel);
  const pid_t tool = pid_in(drive.data_dir() / "sing-box.pid");
  // The tool must have read its configuration before the file is removed, or the test would cover
  // a failed start instead of a tool that ends later.
  ASSERT_TRUE(test::eventually([&] { return !recorded("config").empty(); }));
  // The fake ends when its configuration goes away.
  fs::remove(drive.data_dir() / "sing-box-config.json");
  ASSERT_TRUE(test::eventually([&] { return action(drive, "status") == kStopped; }));
  EXPECT_FALSE(alive(tool));
  // Asked once more, to show that the stopped state stays after it was first reported.
  EXPECT_EQ(action(drive, "status"), kStopped);
}

TEST_F(Tunnel, AToolThatNoLongerMatchesItsRecordIsReinstalledNotRun) {
  Drive drive(options());
  drive.wait_ready();
  const fs::path tools = drive.data_dir() / "tools";
  // Waits for an exact total. The record grows over the whole test, so the three starts are
  // awaited as 1, 2 and 3.
  const auto started = [&](std::size_t count) {
    return test::eventually([&] { return line_count(recorded("starts")) == count; });
  };
  ASSERT_EQ(start(drive, kVless), kTunnel);
  ASSERT_TRUE(started(1));
  ASSERT_EQ(action(drive, "stop"), kStoppedOk);
  // Kept from before the swap, to compare with what is installed at the end.
  const std::string genuine = read_file(tools / "sing-box");

  // A program in place of the tool would leave this mark if it were run.
  const fs::path mark = work_ / "tampered-tool-ran";
  // Put in place as a whole new file: the tool that just ended may still hold
  // the old one as its executable for a moment, and a write into it would fail.
  const auto swapped = core::replace_file(tools / "sing-box", "#!/bin/sh\ntouch " + mark.string() + "\n", 0755);
  ASSERT_TRUE(swapped) << swapped.error();
  ASSERT_EQ(start(drive, kVless), kTunnel);
  ASSERT_TRUE(started(2));
  // The swapped file no longer matches the recorded digest, so the archive is fetched a second
  // time.
  EXPECT_EQ(downloads(), 2U);
  ASSERT_EQ(action(drive, "stop"), kStoppedOk);

  // A tool without its record is not trusted either.
  fs::remove(tools / "sing-box.sha256");
  ASSERT_EQ(start(drive, kVless), kTunnel);
  ASSERT_TRUE(started(3));
  EXPECT_EQ(downloads(), 3U);
  ASSERT_EQ(action(drive, "stop"), kStoppedOk);

  EXPECT_FALSE(fs::exists(mark));
  EXPECT_EQ(read_file(tools / "sing-box"), genuine);
}

// A tool and a record of its digest where a page could once write them, in
// the data folder itself, are never run: the program keeps its tool in a
// private folder of its own that the pages cannot reach.
TEST_F(Tunnel, AToolWithARecordWrittenIntoTheDataFolderIsNotRun) {
  // The planted program comes with a correct digest of itself, so comparing digests would accept
  // it; its place is what must rule it out. The long sleep would let it pass for a running tunnel,
  // and the mark file would give it away.
  const fs::path mark = work_ / "planted-tool-ran";
  const std::string planted = "#!/bin/sh\ntouch " + mark.string() + "\nexec sleep 600\n";
  auto planting = options();
  planting.prepare_home = [&](const fs::path& home) {
    const fs::path data = home / "melvra";
    fs::create_directories(data);
    write_file(data / "sing-box", planted);
    fs::permissions(data / "sing-box", fs::perms::owner_all);
    write_file(data / "sing-box.sha256", core::hex_encode(core::sha256(planted)) + "\n");
  };
  Drive drive(planting);
  drive.wait_ready();
  ASSERT_EQ(start(drive, kVless), kTunnel);
  EXPECT_TRUE(test::eventually([&] { return line_count(recorded("starts")) == 1; })) << drive.stderr_text();
  EXPECT_EQ(downloads(), 1U);
  EXPECT_EQ(action(drive, "stop"), kStoppedOk);
  EXPECT_FALSE(fs::exists(mark));
  EXPECT_EQ(mode_of(drive.data_dir() / "tools"), 0700U);
}

TEST_F(Tunnel, AToolBesideTheProgramIsRunAsItIsAndNothingIsDownloaded) {
  // The program's own folder, as a package installs it: a hard link of the
  // driver (so that /proc/self/exe names this folder) beside the tool.
  char pattern[] = MELVRA_TEST_OUTPUT_DIR "/tunnel-package-XXXXXX";
  // Made in the build output folder and not under /tmp, because a hard link cannot cross file
  // systems.
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path package = pattern;
  fs::create_hard_link(MELVRA_DRIVE_PROGRAM, package / "melvra-drive");
  fs::copy_file(FAKE_TUNNEL_TOOL, package / "sing-box");
  auto drive_options = options();
  drive_options.program = (package / "melvra-drive").string();
  {
    // The inner scope ends the driver before its folder is removed. The checks inside are EXPECT,
    // so a failing one still reaches that removal, which TearDown would not do for a folder
    // outside work_.
    Drive drive(drive_options);
    drive.wait_ready();
    EXPECT_EQ(start(drive, kVless), kTunnel);
    EXPECT_TRUE(test::eventually([&] { return line_count(recorded("starts")) == 1; }));
    EXPECT_EQ(action(drive, "stop"), kStoppedOk);
    EXPECT_FALSE(fs::exists(drive.data_dir() / "tools" / "sing-box"));
  }
  EXPECT_EQ(downloads(), 0U);
  fs::remove_all(package);
}

TEST_F(Tunnel, ArchiveFailuresLeaveNothingInstalledAndNothingRunning) {
  // Must be the digest of exactly the text served for /broken.tar.gz. The file then passes
  // verification and the failure comes from tar.
  const std::string broken_digest = core::hex_encode(core::sha256(std::string("this is no archive")));
  // `error_start` is a prefix, since tar's own message follows it; `downloads` is how many
  // requests this one case adds.
  struct Case {
    const char* name;
    std::string path;
    std::string digest;
    std::string error_start;
    std::size_t downloads;
  };
  // The wrong digest costs one request, since the bytes are needed to compare, while a missing
  // digest is refused before anything is fetched and costs none.
  const Case cases[] = {
      {"wrong digest", "/sing-box.tar.gz", std::string(64, 'a'), "sing-box.tar.gz failed verification", 1},
      {"no digest configured", "/sing-box.tar.gz", "", "sing-box.tar.gz failed verification", 0},
      {"not found", "/missing.tar.gz", digest_, "Download failed with status: 404 Not Found", 1},
      {"tar fails", "/broken.tar.gz", broken_digest, "tar extraction failed: ", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server is shared by the cases and its count only grows, so each case is measured as a
    // difference.
    const std::size_t before = downloads();
    Drive drive(options(c.path, c.digest));
    drive.wait_ready();
    const Json answer = start(drive, kVless);
    ASSERT_TRUE(answer.contains("err")) << answer;
    EXPECT_TRUE(answer["err"].get<std::string>().starts_with(c.error_start)) << answer;
    EXPECT_EQ(downloads() - before, c.downloads);
    // Covers each stage of an install and start: the archive, the unpacked folder, the tool, its
    // record, the marker and the pid file.
    for (const char* left : {"tools/sing-box", "tools/sing-box.tar.gz", "tools/sing-box.sha256",
                             "tools/sing-box-1.10.1-linux-amd64", ".proxy_active", "sing-box.pid"}) {
      EXPECT_FALSE(fs::exists(drive.data_dir() / left)) << left;
    }
    EXPECT_EQ(action(drive, "status"), kStopped);
  }
  EXPECT_TRUE(recorded("starts").empty());
}

TEST_F(Tunnel, TheDirectMethodWritesTheUrlAsItStandsAndLeavesCheckingToValidation) {
  Drive drive(options());
  drive.wait_ready();
  const fs::path marker = drive.data_dir() / ".proxy_active";

  struct Case {
    Json args;
    Json outcome;
  };
  // Whatever is not a share URL goes to the marker unchanged; its reader
  // decides at the next start whether it is a proxy.
  const Json direct = {{"ok", {{"method", "direct"}, {"success", true}}}};
  for (const std::string url : {"http://user:pw@proxy.example:3128", "socks4://h:1080", "host:8080",
                                "VLESS://id@vpn.example:443", "ftp://proxy.example", "http://[::1", " not a url "}) {
    // A different marker is put there first, so the comparison below proves that it was replaced.
    write_file(marker, "http://proxy.example:3128");
    EXPECT_EQ(start(drive, url), direct) << url;
    EXPECT_EQ(read_file(marker), url);
    EXPECT_EQ(mode_of(marker), 0600U) << url;
  }
  EXPECT_EQ(action(drive, "status"), kStopped);

  // An absent URL and a null one get the same answer, an empty one its own. Port 70000 is above
  // the highest possible port, 65535.
  const Case starts[] = {
      {{{"action", "start"}}, {{"err", "Proxy URL not provided"}}},
      {{{"action", "start"}, {"url", nullptr}}, {{"err", "Proxy URL not provided"}}},
      {{{"action", "start"}, {"url", ""}}, {{"err", "Proxy URL is empty"}}},
      {{{"action", "start"}, {"url", "vless://id@vpn.example:70000"}}, {{"err", "Invalid VLESS URL: invalid port number"}}},
  };
  for (const auto& c : starts) {
    write_file(marker, "http://proxy.example:3128");
    EXPECT_EQ(test::outcome(drive.invoke("proxy_control", {{"args", c.args}})), c.outcome) << c.args;
    // Every start stops first, so a refused one leaves no marker.
    EXPECT_FALSE(fs::exists(marker)) << c.args;
  }

  const Case others[] = {
      {{{"action", "validate"}}, {{"ok", {{"reason", "empty"}, {"valid", false}}}}},
      {{{"action", "validate"}, {"url", "socks5h://127.0.0.1:1080"}}, {{"ok", {{"type", "socks5h"}, {"valid", true}}}}},
      {{{"action", "validate"}, {"url", "HTTP://proxy.example"}}, {{"ok", {{"type", "http"}, {"valid", true}}}}},
      {{{"action", "validate"}, {"url", "ftp://proxy.example"}},
       {{"ok", {{"reason", "Unsupported proxy scheme: ftp"}, {"valid", false}}}}},
      {{{"action", "validate"}, {"url", "ss://bT+-@h.example"}},
       {{"ok", {{"reason", "Failed to base64 decode userinfo: invalid byte 0x2B at offset 2"}, {"valid", false}}}}},
      {{{"action", "validate"}, {"url", kTrojan}}, {{"ok", {{"type", "trojan"}, {"valid", true}}}}},
      {Json::array({"validate", "ss://YWVzLTEyOC1nY206cGFzcw==@h.example"}), {{"ok", {{"type", "ss"}, {"valid", true}}}}},
      {{{"action", ""}}, {{"err", "Unknown action"}}},
      {{{"action", "restart"}}, {{"err", "Unknown action"}}},
  };
  for (const auto& c : others) {
    EXPECT_EQ(test::outcome(drive.invoke("proxy_control", {{"args", c.args}})), c.outcome) << c.args;
  }
  EXPECT_EQ(downloads(), 0U);
  EXPECT_TRUE(recorded("starts").empty());
}

TEST_F(Tunnel, ATunnelLeftByAnEarlierRunIsTakenOverAtTheFirstConfiguration) {
  // Declared before both drivers and lent to them by pointer, so the data folder, with its pid
  // file, marker and installed tool, carries over from the first run to the second.
  test::TempHome home;
  const Json personal = configuration({{"url", kVless}, {"stream_delivery", "proxy"}, {"proxy_mode", "personal"}});
  pid_t first = 0;
  {
    auto first_options = options();
    first_options.home = &home;
    Drive drive(first_options);
    drive.wait_ready();
    ASSERT_EQ(drive.invoke("configure_runtime", {{"configuration", personal}})["ok"], nullptr);
    // The configuration call answers before the tunnel is up, so the pid file has to be awaited.
    ASSERT_TRUE(test::eventually([&] { return fs::exists(home.data_dir() / "sing-box.pid"); })) << drive.stderr_text();
    first = pid_in(home.data_dir() / "sing-box.pid");
    // Closing its input is how the driver is told to end; exit code 0 shows an orderly end, not a
    // crash that happened to leave the tunnel behind.
    drive.close_input();
    EXPECT_EQ(drive.wait_exit(), 0);
  }
  // The tunnel outlives the program, and the marker sends the next start through it.
  ASSERT_TRUE(alive(first));
  EXPECT_EQ(read_file(home.data_dir() / ".proxy_active"), "socks5://127.0.0.1:10808");

  auto second_options = options();
  second_options.home = &home;
  Drive drive(second_options);
  drive.wait_ready();
  ASSERT_EQ(drive.invoke("configure_runtime", {{"configuration", personal}})["ok"], nullptr);
  // The first run's start is in the same record, so a total of 2 means that the second driver has
  // started a tunnel of its own. By then the old one must be gone, as both use the same fixed
  // port.
  ASSERT_TRUE(test::eventually([&] { return line_count(recorded("starts")) == 2; })) << drive.stderr_text();
  EXPECT_FALSE(alive(first));
  EXPECT_EQ(action(drive, "status"), kRunning);
  const pid_t second = pid_in(home.data_dir() / "sing-box.pid");
  EXPECT_NE(second, first);
  // The second run uses the tool installed by the first, so the archive is not fetched again.
  EXPECT_EQ(downloads(), 1U);

  // A pid file naming a process that does not run our tool never gets it killed.
  test::ChildProcess bystander("/bin/sleep", {"60"});
  // The real tunnel is stopped first, leaving the pid file free to be pointed at the bystander.
  ASSERT_EQ(action(drive, "stop"), kStoppedOk);
  EXPECT_FALSE(alive(second));
  write_file(home.data_dir() / "sing-box.pid", std::to_string(bystander.pid()) + "\n");
  ASSERT_EQ(action(drive, "stop"), kStoppedOk);
  EXPECT_TRUE(alive(bystander.pid()));
  bystander.send(SIGKILL);
  bystander.wait();
}

// ---- the stream proxy through the tunnel -------------------------------------

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  // libcurl takes any other number as a write error and aborts the transfer.
  return size * count;
}

TEST_F(Tunnel, TheStreamProxyFetchesThroughTheTunnelWhileItRuns) {
  test::TestServer origin([](const test::SeenRequest&) { return test::Reply::text("audio through the tunnel"); });
  auto drive_options = options();
  // The fake passes connections on to this origin whatever target was asked for, so the body below
  // can come from a local server although the URL names another host.
  drive_options.env["FAKE_TUNNEL_ORIGIN"] = "127.0.0.1:" + std::to_string(origin.port());
  Drive drive(drive_options);
  const Json ready = drive.wait_ready();
  const int port = ready["ready"]["stream_port"].get<int>();

  const Json personal = configuration({{"url", kVless}, {"stream_delivery", "proxy"}, {"proxy_mode", "personal"}});
  ASSERT_EQ(drive.invoke("configure_runtime", {{"configuration", personal}})["ok"], nullptr);
  // The stream proxy learns of the tunnel after the configuration call has answered; fetching
  // before this log line could go out without the tunnel.
  ASSERT_TRUE(test::eventually([&] {
    return drive.stderr_text().find("Proxy updated (proxy: Some(\"socks5h://127.0.0.1:10808\"))") != std::string::npos;
  })) << drive.stderr_text();
  ASSERT_TRUE(test::eventually(socks_port_open));

  CURL* curl = curl_easy_init();
  std::string body;
  // The inner URL is percent-encoded because it travels as a query value of the outer one.
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/stream?url=http%3A%2F%2F198.18.0.77%2Fsong.mp3";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  const CURLcode result = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  ASSERT_EQ(result, CURLE_OK) << curl_easy_strerror(result);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "audio through the tunnel");
  // The target as the tunnel saw it, with port 80 filled in from the http scheme. One line means
  // one connection, and shows that the fetch did go through the tunnel.
  EXPECT_EQ(recorded("targets"), "198.18.0.77:80\n");

  // Stopped, the share URL is no proxy any more.
  const auto direct_updates = [&] {
    const std::string log = drive.stderr_text();
    std::size_t count = 0;
    // Moving on by one character from each hit finds the next occurrence and ends the loop at
    // npos.
    for (auto at = log.find("Proxy updated (proxy: None)"); at != std::string::npos; at = log.find("Proxy updated (proxy: None)", at + 1)) ++count;
    return count;
  };
  // The log is cumulative and may already hold such a line from before the tunnel, so only an
  // increase after the stop counts.
  const std::size_t before = direct_updates();
  ASSERT_EQ(action(drive, "stop"), kStoppedOk);
  EXPECT_TRUE(test::eventually([&] { return direct_updates() > before; })) << drive.stderr_text();
}

}  // namespace
}  // namespace melvra

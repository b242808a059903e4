// The updater and the installer launch end to end: the driver downloads from
// a local HTTPS server signed by a test CA, and hands the installer to fake
// pkexec, apt-get, dnf and rpm that come first on PATH and record their
// arguments.
#include <sys/stat.h>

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

// A TLS server signed by a fresh CA, and the CA written where the driver
// finds it; plus a folder of fake programs and the file they record into.
class Updates : public ::testing::Test {
 protected:
  void SetUp() override {
    write_executable(bin() / "pkexec", "#!/bin/sh\necho \"pkexec $*\" >> \"$FAKE_LOG\"\nexec \"$@\"\n");
    // The installers record and fail, so that nothing starts the driver again.
    for (const char* tool : {"apt-get", "dnf", "rpm"}) {
      write_executable(bin() / tool, fmt::format("#!/bin/sh\necho \"{} $*\" >> \"$FAKE_LOG\"\nexit 1\n", tool));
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

  test::DriveOptions options() const {
    return {.env = {{"MELVRA_TEST_EXTRA_ROOTS", ca_file().string()},
                    {"PATH", fmt::format("{}:{}", bin().string(), std::getenv("PATH"))},
                    {"FAKE_LOG", fake_log().string()}}};
  }
  static fs::path cache_dir(const Drive& drive) { return drive.home() / ".cache" / "com.melvra.app"; }

  // Downloads `/<name>` (answered with `body`) under `name`; the answer line.
  Json download(Drive& drive, const std::string& name, const std::string& body) {
    {
      std::lock_guard lock(mutex_);
      bodies_[name] = body;
    }
    return drive.invoke("updater", {{"url", server_.url("/" + name)}, {"filename", name}});
  }

  std::mutex mutex_;
  std::map<std::string, std::string> bodies_;
  test::TestCa ca_;
  test::TempHome files_;
  test::TestServer server_{[this](const SeenRequest& request) {
                             std::lock_guard lock(mutex_);
                             const auto found = bodies_.find(request.target.substr(1));
                             return found == bodies_.end() ? Reply::text("missing", 404) : Reply::text(found->second);
                           },
                           {.tls = ca_.issue_default()}};
};

fs::path digest_record(const fs::path& installer) { return installer.string() + ".sha256"; }

TEST_F(Updates, DownloadStreamsWithProgressAndRecordsTheDigest) {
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
  const fs::path record = cache_dir(drive) / "melvra-latest.AppImage.sha256";
  EXPECT_EQ(test::read_file(record), core::hex_encode(core::sha256(std::string_view(body))) + "\n");
  EXPECT_EQ(fs::status(record).permissions(), fs::perms::owner_read | fs::perms::owner_write);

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
  server_.set_handler([&](const SeenRequest& request) {
    if (request.target == "/good") return Reply::text("old installer");
    if (request.target == "/to-http") return Reply::redirect(plain.url("/x.deb"));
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
  EXPECT_FALSE(fs::exists(cache_dir(drive))) << "an http URL touches no folder";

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

// Downloads an installer through the updater, then asks for it to be run.
TEST_F(Updates, PackagesGoToTheirInstallerAndTheProgramEnds) {
  const struct {
    std::string name;
    bool with_dnf;
    std::string expected;  // the installer's record, "{bin}" and "{path}" filled in
  } kinds[] = {
      {"melvra-2.deb", true, "pkexec {bin}/apt-get install -y {path}\napt-get install -y {path}\n"},
      {"melvra-2.rpm", true, "pkexec {bin}/dnf install -y {path}\ndnf install -y {path}\n"},
      {"melvra-3.rpm", false, "pkexec {bin}/rpm -U {path}\nrpm -U {path}\n"},
  };
  for (const auto& kind : kinds) {
    if (!kind.with_dnf) fs::remove(bin() / "dnf");
    fs::remove(fake_log());
    Drive drive(options());
    drive.wait_ready();
    const Json downloaded = download(drive, kind.name, "package");
    ASSERT_TRUE(downloaded.contains("ok")) << downloaded.dump();
    const std::string path = downloaded["ok"]["path"];
    EXPECT_EQ(test::outcome(drive.invoke("install_update", {{"path", path}, {"auto", true}})), (Json{{"ok", nullptr}}));
    EXPECT_EQ(drive.wait_exit(), 0) << kind.name;
    const std::string expected = fmt::format(fmt::runtime(kind.expected), fmt::arg("bin", bin().string()),
                                             fmt::arg("path", path));
    EXPECT_TRUE(test::eventually([&] { return test::read_file(fake_log()) == expected; }))
        << kind.name << ": " << test::read_file(fake_log());
  }
}

TEST_F(Updates, AnAppImageIsStartedOnceTheProgramHasEnded) {
  Drive drive(options());
  drive.wait_ready();
  const Json downloaded =
      download(drive, "melvra-4.AppImage", "#!/bin/sh\necho \"new version $*\" >> \"$FAKE_LOG\"\n");
  ASSERT_TRUE(downloaded.contains("ok")) << downloaded.dump();
  EXPECT_EQ(test::outcome(drive.invoke("install_update", {{"path", downloaded["ok"]["path"]}})), (Json{{"ok", nullptr}}));
  EXPECT_EQ(drive.wait_exit(), 0);
  EXPECT_TRUE(test::eventually([&] { return test::read_file(fake_log()) == "new version \n"; }))
      << test::read_file(fake_log());
}

// Only a file the updater wrote, unchanged, runs; every other path is
// refused and the program goes on.
TEST_F(Updates, OnlyTheUpdatersOwnUnchangedFileIsRun) {
  Drive drive(options());
  drive.wait_ready();
  const Json downloaded = download(drive, "melvra-5.deb", "package");
  ASSERT_TRUE(downloaded.contains("ok")) << downloaded.dump();
  const fs::path path = downloaded["ok"]["path"].get<std::string>();
  ASSERT_TRUE(download(drive, "melvra-5.exe", "setup").contains("ok"));

  const fs::path outside = drive.home() / "melvra-5.deb";
  fs::copy_file(path, outside);
  fs::copy_file(digest_record(path), digest_record(outside));
  fs::create_symlink(path, cache_dir(drive) / "link.deb");
  fs::copy_file(digest_record(path), digest_record(cache_dir(drive) / "link.deb"));
  fs::create_directories(cache_dir(drive) / "sub");
  fs::copy_file(path, cache_dir(drive) / "sub" / "melvra-5.deb");
  fs::copy_file(digest_record(path), digest_record(cache_dir(drive) / "sub" / "melvra-5.deb"));

  const auto install = [&](const fs::path& candidate) {
    return test::outcome(drive.invoke("install_update", {{"path", candidate.string()}}));
  };
  for (const fs::path& refused : {outside, cache_dir(drive) / "link.deb", cache_dir(drive) / "sub" / "melvra-5.deb",
                                  cache_dir(drive) / "gone.deb", cache_dir(drive) / "melvra-5.exe"}) {
    EXPECT_EQ(install(refused), (Json{{"err", kInstallFailed}})) << refused;
  }
  test::write_file(path, "package, changed");
  EXPECT_EQ(install(path), (Json{{"err", kInstallFailed}}));
  EXPECT_TRUE(drive.invoke("get_app_version").contains("ok")) << "the program keeps running";
  EXPECT_FALSE(fs::exists(fake_log())) << "no installer ran";
}

}  // namespace
}  // namespace melvra

// A second start against what may wait at the other end of the instance
// socket: arguments and folders that are not UTF-8, a same-user peer that
// sends garbage or nothing, a listener that never answers, and another
// user's folder or socket. Real drivers, real sockets; another user is uid
// 65534 and gets a private /tmp of its own (a mount namespace), as root.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/drive.h"
#include "support/temp_home.h"

namespace melvra {
namespace {

namespace fs = std::filesystem;
using test::Drive;
using test::Json;

constexpr uid_t kOtherUser = 65534;

auto event_named(const std::string& name) {
  return [name](const Json& line) { return line.contains("event") && line["event"] == name; };
}

fs::path socket_in(const fs::path& folder) { return folder / "instance.sock"; }

sockaddr_un address_of(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

// A same-user peer of the running instance: a plain connected socket whose
// reads give up after 20 s.
int connect_to(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const timeval limit{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const sockaddr_un address = address_of(path);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "cannot connect to " << path << ": " << std::strerror(errno);
  }
  return fd;
}

int listen_at(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = address_of(path);
  ::unlink(path.c_str());
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return -1;
  return fd;
}

// The instance lock of `folder`, held.
int hold_lock(const fs::path& folder) {
  const int fd = ::open((folder / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) return -1;
  return fd;
}

TEST(SecondStart, ArgumentsAndAFolderThatAreNotUtf8ArriveByteForByte) {
  test::TempHome home;
  Drive first({.env = {{"MELVRA_LOG", "melvra::app=info,melvra_lib::modules::deeplinks=info"}}, .home = &home});
  first.wait_ready();
  const fs::path folder = home.path() / "bad\377";
  fs::create_directories(folder);
  const std::string preset = (home.path() / "bad\377.melvrapreset").string();

  Drive second({.args = {preset, "mix\376.melvrapreset"}, .home = &home, .cwd = folder});
  EXPECT_EQ(second.wait_status(), 0) << second.stderr_text();
  // The pages get JSON text: the bytes that are not UTF-8 show as U+FFFD.
  EXPECT_EQ(first.read_until(event_named("file:preset"))["payload"], home.path().string() + "/bad\uFFFD.melvrapreset");
  EXPECT_EQ(first.read_until(event_named("file:preset"))["payload"], folder.parent_path().string() + "/bad\uFFFD/mix\uFFFD.melvrapreset");
  first.close_input();
  EXPECT_EQ(first.wait_exit(), 0);
  const std::string log = first.stderr_text();
  EXPECT_NE(log.find("preset file via single-instance: " + preset + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("preset file via single-instance: " + (folder / "mix\376.melvrapreset").string() + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(", cwd: " + folder.string() + "]"), std::string::npos) << log;
}

// Garbage is logged and dropped, a peer that says nothing is cut off after a
// few seconds, and the next start still comes through.
TEST(SecondStart, ABadOrSilentPeerDoesNotStopLaterStarts) {
  test::TempHome home;
  Drive first({.env = {{"MELVRA_LOG", "melvra_lib::plugins=warn"}}, .home = &home});
  first.wait_ready();
  const fs::path socket = socket_in(home.path() / "run" / "com.melvra.app");
  for (const std::string bad : {R"({"args":[],"cwd":7})", R"({"args":"melvra","cwd":"/"})",
                                R"({"args":[{"bytes":"not base64!"}],"cwd":"/"})", R"({"args":[]})", "[[[[", "\xff"}) {
    const int peer = connect_to(socket);
    ASSERT_EQ(::write(peer, bad.data(), bad.size()), static_cast<ssize_t>(bad.size()));
    ::shutdown(peer, SHUT_WR);
    char byte;
    EXPECT_EQ(::read(peer, &byte, 1), 0) << "the instance closes after a message";
    ::close(peer);
  }
  const int silent = connect_to(socket);

  Drive link({.args = {"melvra://track/7"}, .home = &home});
  EXPECT_EQ(link.wait_status(), 0) << link.stderr_text();
  EXPECT_EQ(first.read_until(event_named("deep-link://new-url"))["payload"], Json::array({"melvra://track/7"}));
  ::close(silent);
  first.close_input();
  EXPECT_EQ(first.wait_exit(), 0);
  const std::string log = first.stderr_text();
  EXPECT_NE(log.find("a later start's message was refused: invalid type: integer `7`"), std::string::npos) << log;
  EXPECT_NE(log.find("a later start sent no message: timed out"), std::string::npos) << log;
}

// A same-user process that holds the lock and listens but never answers:
// the new start gives up after a few seconds instead of waiting for ever.
TEST(SecondStart, AStartGivesUpOnAnInstanceThatNeverAnswers) {
  test::TempHome home;
  const fs::path folder = home.path() / "run" / "com.melvra.app";
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  const int lock = hold_lock(folder);
  ASSERT_GE(lock, 0);
  const int listener = listen_at(socket_in(folder));
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::listen(listener, 4), 0);

  Drive late({.home = &home});
  const int status = late.wait_status();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
  const std::string crash_log = test::read_file(late.data_dir() / "crash.log");
  EXPECT_NE(crash_log.find("another instance holds the lock but does not answer"), std::string::npos) << crash_log;
  ::close(listener);
  ::close(lock);
}

// A process of another user that holds an instance lock and listens in
// `folder`, reporting through a pipe how many bytes each peer sent.
class ForeignInstance {
 public:
  // `made_by_other`: the other user makes `folder` (and `base`, open to all)
  // itself; otherwise the folder is ours and only the listening process is
  // the other user's.
  ForeignInstance(const fs::path& base, const fs::path& folder, bool made_by_other) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // Only system calls after the fork: this process has threads.
    const std::string base_text = base.string(), folder_text = folder.string();
    const std::string lock_text = (folder / "instance.lock").string();
    const sockaddr_un address = address_of(socket_in(folder));
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::close(pipe_fds[0]);
      const int out = pipe_fds[1];
      // Ends with the thread that made it, whatever becomes of the test.
      const auto become_other = [] {
        return ::setgroups(0, nullptr) == 0 && ::setresgid(kOtherUser, kOtherUser, kOtherUser) == 0 &&
               ::setresuid(kOtherUser, kOtherUser, kOtherUser) == 0 && ::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0;
      };
      if (made_by_other) {
        if (!become_other() || ::mkdir(base_text.c_str(), 0777) != 0 || ::chmod(base_text.c_str(), 0777) != 0 ||
            ::mkdir(folder_text.c_str(), 0777) != 0 || ::chmod(folder_text.c_str(), 0777) != 0) {
          ::_exit(2);
        }
      }
      const int lock = ::open(lock_text.c_str(), O_RDWR | O_CREAT, 0666);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0 || fd < 0 ||
          ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::_exit(3);
      }
      ::chmod(address.sun_path, 0777);
      // The listener's credentials are taken when it starts listening.
      if ((!made_by_other && !become_other()) || ::listen(fd, 4) != 0) ::_exit(4);
      const char ready = 'r';
      if (::write(out, &ready, 1) != 1) ::_exit(5);
      for (;;) {
        const int peer = ::accept(fd, nullptr, nullptr);
        if (peer < 0) ::_exit(6);
        int total = 0;
        char buffer[4096];
        for (ssize_t got; (got = ::read(peer, buffer, sizeof buffer)) > 0;) total += static_cast<int>(got);
        ::close(peer);
        if (::write(out, &total, sizeof total) != sizeof total) ::_exit(7);
      }
    }
    ::close(pipe_fds[1]);
    report_ = pipe_fds[0];
    char ready = 0;
    if (::read(report_, &ready, 1) != 1) throw std::runtime_error("the other user's instance did not start");
  }
  ~ForeignInstance() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(report_);
  }

  // How many bytes each peer so far sent, in order. A last peer of our own
  // sends one byte, so that everything before it has been counted.
  std::vector<int> peers_so_far(const fs::path& folder) {
    const int marker = connect_to(socket_in(folder));
    EXPECT_EQ(::write(marker, "m", 1), 1);
    ::close(marker);
    std::vector<int> peers;
    for (;;) {
      pollfd ready{report_, POLLIN, 0};
      if (::poll(&ready, 1, 20000) != 1) {
        ADD_FAILURE() << "the other user's instance stopped reporting";
        return peers;
      }
      int total = 0;
      if (::read(report_, &total, sizeof total) != sizeof total || total == 1) return peers;
      peers.push_back(total);
    }
  }

 private:
  pid_t pid_ = -1;
  int report_ = -1;
};

// Without a runtime folder the instance folder goes under the shared
// temporary folder. Another user who made it first gets nothing, and the
// program still starts.
TEST(SecondStart, AnotherUsersFolderInTheTemporaryFolderIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user and to mount a private /tmp";
  // The mount namespace is this thread's alone, and the processes it starts.
  std::thread isolated([] {
    if (::unshare(CLONE_NEWNS | CLONE_FS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
      ADD_FAILURE() << "cannot make a private /tmp: " << std::strerror(errno);
      return;
    }
    try {
      const fs::path base = fs::path("/tmp") / ("melvra-" + std::to_string(::getuid()));
      ForeignInstance foreign(base, base / "com.melvra.app", true);
      test::TempHome home;
      Drive ours({.env = {{"XDG_RUNTIME_DIR", std::nullopt}, {"TMPDIR", std::nullopt},
                          {"MELVRA_LOG", "melvra_lib::plugins=error"}},
                  .home = &home});
      ours.wait_ready();
      EXPECT_EQ(foreign.peers_so_far(base / "com.melvra.app"), std::vector<int>{}) << "the other user heard nothing";
      ours.close_input();
      EXPECT_EQ(ours.wait_exit(), 0);
      const std::string log = ours.stderr_text();
      EXPECT_NE(log.find(base.string() + " belongs to another user (uid 65534): starting as the first instance, "
                                         "handing nothing over"),
                std::string::npos)
          << log;
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what();
    }
  });
  isolated.join();
}

// A socket in our own folder whose listening process is another user's: the
// new start connects, sees whose it is, says nothing and runs by itself.
TEST(SecondStart, AListenerOfAnotherUserIsToldNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  test::TempHome home;
  const fs::path folder = home.path() / "run" / "com.melvra.app";
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  ForeignInstance foreign(folder.parent_path(), folder, false);

  Drive ours({.args = {"melvra://oauth/vk#access_token=SECRET"},
              .env = {{"MELVRA_LOG", "melvra_lib::plugins=error"}},
              .home = &home});
  ours.wait_ready();
  EXPECT_EQ(foreign.peers_so_far(folder), std::vector<int>{0}) << "one connection, and not a byte over it";
  ours.close_input();
  EXPECT_EQ(ours.wait_exit(), 0);
  EXPECT_NE(ours.stderr_text().find("belongs to another user (uid 65534): starting as the first instance"),
            std::string::npos)
      << ours.stderr_text();
}

}  // namespace
}  // namespace melvra

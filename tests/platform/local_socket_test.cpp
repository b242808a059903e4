// Local sockets against real sockets in a temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/local_socket.h"
#include "support/temp_home.h"

namespace melvra::platform::local_socket {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs both ends of local sockets inside the test process, except for the last test, which forks a
// child under another user. A Listener is made on a path first, clients connect to that path, and
// accept() then hands out the server's end of each connection. The tests check the data carried,
// the kind of error that ends a read or write, the effect of closing and deadlines, and whose
// processes are let in.
TEST(LocalSocket, AStreamCarriesBothWaysAndReportsHowItEnded) {
  test::TempHome home;
  const fs::path path = home.path() / "s.sock";
  // A plain file already holds the name, and a bind to an existing path fails, so listen has to
  // clear it away first.
  test::write_file(path, "left by a crashed run");
  auto listener = Listener::listen(path);
  ASSERT_TRUE(listener) << listener.error();

  // The 100 ms also bound later reads on this stream: the one below that finds no data ends as
  // timed_out though no deadline was set.
  auto client = connect(path, 100ms);
  ASSERT_TRUE(client) << "nothing listens there";
  auto server = (*listener)->accept();
  ASSERT_TRUE(server);

  ASSERT_TRUE(client->write_all("hello, server"));
  // Ends one direction only. The server's read_to_end needs this to finish, and the client can
  // still read the reply.
  ASSERT_TRUE(client->end_writing());
  EXPECT_EQ(server->read_to_end(1024), "hello, server");

  // The length is given because the second byte is zero; without it the string would end after one
  // byte.
  ASSERT_TRUE(server->write_all(std::string("\x01\x00\x02", 3)));
  char three[3];
  ASSERT_TRUE(client->read_exact(three));
  EXPECT_EQ(std::string(three, 3), std::string("\x01\x00\x02", 3));

  char more[4];
  const auto waited = client->read_exact(more);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().kind, IoError::Kind::timed_out) << "nothing more was sent";
  server->close();
  // The same call as before now gives closed instead of timed_out, so a caller can tell a silent
  // peer from one that has gone.
  const auto ended = client->read_exact(more);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind, IoError::Kind::closed);

  auto big = connect(path);
  ASSERT_TRUE(big);
  auto peer = (*listener)->accept();
  // 2000 bytes against a limit of 1000: the read must fail as a whole rather than return the first
  // 1000.
  ASSERT_TRUE(big->write_all(std::string(2000, 'x')) && big->end_writing());
  const auto refused = peer->read_to_end(1000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, IoError::Kind::failed) << "more than the limit";
}

TEST(LocalSocket, ClosingTheListenerEndsAWaitingAcceptAndRemovesTheFile) {
  test::TempHome home;
  const fs::path path = home.path() / "s.sock";
  auto listener = Listener::listen(path);
  ASSERT_TRUE(listener) << listener.error();
  // Starts out holding a stream, so finding it empty later proves that accept returned and gave
  // none.
  std::optional<Stream> accepted{Stream()};
  // The close below may come before or after this thread enters accept; both orders must end the
  // same way. The join has to precede any look at the result.
  std::thread waiter([&] { accepted = (*listener)->accept(); });
  (*listener)->close();
  waiter.join();
  EXPECT_FALSE(accepted) << "accept returns none once the listener is closed";
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(connect(path)) << "nothing listens any more";
  (*listener)->close();  // a second close does nothing
}

// The owner is read from the socket file itself, never through a link, and
// the peer's user is the listening process's.
TEST(LocalSocket, OwnerOfTheFileAndUserOfThePeer) {
  test::TempHome home;
  const fs::path path = home.path() / "s.sock";
  auto listener = Listener::listen(path);
  ASSERT_TRUE(listener) << listener.error();
  fs::create_symlink(path, home.path() / "link.sock");
  test::write_file(home.path() / "file.sock", "");
  EXPECT_EQ(socket_file_owner(path), ::getuid());
  // The link leads to a live socket of this user and still gives no owner, as do a plain file and
  // a missing name.
  for (const char* other : {"link.sock", "file.sock", "missing.sock"}) {
    EXPECT_EQ(socket_file_owner(home.path() / other), std::nullopt) << other;
  }
  auto client = connect(path);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->peer_uid(), ::getuid());
  EXPECT_EQ(Stream().peer_uid(), std::nullopt);
}

// A deadline ends reads while data is waiting and writes while the peer
// reads nothing, on a stream that otherwise blocks.
TEST(LocalSocket, ADeadlineHoldsWhateverThePeerDoes) {
  test::TempHome home;
  const fs::path path = home.path() / "s.sock";
  auto listener = Listener::listen(path);
  ASSERT_TRUE(listener) << listener.error();
  auto client = connect(path);
  ASSERT_TRUE(client);
  auto server = (*listener)->accept();
  ASSERT_TRUE(server && server->write_all("0123456789"));

  char four[4];
  client->set_deadline(std::chrono::steady_clock::now() - 1ms);
  const auto late = client->read_exact(four);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, IoError::Kind::timed_out) << "data was waiting, but the deadline had passed";
  client->set_deadline(std::nullopt);
  // The read that came too late took nothing: with the deadline lifted, the first four bytes are
  // still "0123".
  ASSERT_TRUE(client->read_exact(four));
  EXPECT_EQ(std::string(four, 4), "0123");

  client->set_deadline(std::chrono::steady_clock::now() + 50ms);
  // 64 << 20 is 67108864 bytes, far more than the socket buffers hold by default, so the write has
  // to wait for the reader until the deadline ends it.
  const auto stuck = client->write_all(std::string(64 << 20, 'x'));
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().kind, IoError::Kind::timed_out) << "the server reads nothing";
}

TEST(LocalSocket, PathsThatDoNotFitASocketAddressAreRefused) {
  // 205 characters in all, while a Unix socket address on Linux has room for 108 bytes.
  const fs::path path = "/tmp/" + std::string(200, 'a');
  EXPECT_FALSE(connect(path));
  const auto listener = Listener::listen(path);
  ASSERT_FALSE(listener);
  EXPECT_EQ(listener.error(), "cannot listen on " + path.string() + ": File name too long");
}

// Another user's process is closed before a byte is read; the next peer of
// the same user comes through.
TEST(LocalSocket, OnlyTheSameUsersPeersAreLetIn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  test::TempHome home;
  const fs::path folder = home.path() / "shared";
  // The modes are opened up so that the other user can reach the socket; what turns it away must
  // then be the check of the peer, not the file system.
  fs::create_directories(folder);
  ::chmod(home.path().c_str(), 0755);
  ::chmod(folder.c_str(), 0777);
  const fs::path path = folder / "s.sock";
  auto listener = Listener::listen(path);
  ASSERT_TRUE(listener) << listener.error();
  ::chmod(path.c_str(), 0777);

  int connected[2];
  // Through this pipe the child tells that it has connected and written, which puts its connection
  // in the queue ahead of the test's own.
  ASSERT_EQ(::pipe(connected), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(connected[0]);
    // The group goes first, because after setuid the process may no longer change it. Each exit
    // code marks the step that failed.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    auto stream = connect(path);
    if (!stream || !stream->write_all("from another user") || !stream->end_writing()) ::_exit(3);
    if (stream->peer_uid() != 0u) ::_exit(5);  // the listener is root's
    (void)::write(connected[1], "c", 1);
    // Blocks until the listener's side drops the connection, which happens during the accept in
    // the parent.
    const auto answer = stream->read_to_end(1024);
    // Closed without a word (a reset, since its bytes were never read).
    ::_exit(!answer || answer->empty() ? 0 : 4);
  }
  ::close(connected[1]);
  char signal = 0;
  // If the child ends early, this returns 0 instead of hanging, since the parent has closed its
  // own copy of the writing end.
  ASSERT_EQ(::read(connected[0], &signal, 1), 1) << "the other user's process did not connect";
  ::close(connected[0]);

  auto own = connect(path);
  ASSERT_TRUE(own);
  ASSERT_TRUE(own->write_all("mine") && own->end_writing());
  // One call has to pass over the child's connection, queued first, and return the second one.
  auto peer = (*listener)->accept();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->read_to_end(1024), "mine");
  int status = 0;
  // Waited for only after the accept, because the child stays in its read until its connection is
  // dropped.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace melvra::platform::local_socket

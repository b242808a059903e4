// The fake Discord as a program of its own, for a Discord of another user
// (started through setpriv):
//
//   melvra_fake_discord <folder> <index>
//
// listens at <folder>/discord-ipc-<index> until SIGTERM, then writes to
// standard error how many connections it had and the frames it received, one
// "op <n> <payload>" line each. The handler for SIGTERM is in place once the
// socket listens.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/fake_discord.h"

namespace {

int g_wake[2] = {-1, -1};

void on_term(int) {
  const char byte = 't';
  (void)!::write(g_wake[1], &byte, 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || ::pipe(g_wake) != 0) return 2;
  const std::string folder = argv[1];
  const int index = std::stoi(argv[2]);
  melvra::test::FakeDiscord server(folder, index);
  struct sigaction action {};
  action.sa_handler = on_term;
  ::sigaction(SIGTERM, &action, nullptr);
  char byte = 0;
  while (::read(g_wake[0], &byte, 1) != 1) {
  }
  server.stop();
  std::fprintf(stderr, "connections %d\n", server.closed());
  for (const auto& frame : server.frames()) std::fprintf(stderr, "op %u %s\n", frame.op, frame.payload.dump().c_str());
  return 0;
}

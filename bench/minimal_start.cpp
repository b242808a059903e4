// The reference for the driver's start: a program linked with the same
// libraries that does nothing but print one line. What it costs (exec, the
// loader, the shared libraries, the C++ run-time's own start) is the floor
// that every start on this machine pays.
#include <cstdio>

#include <fmt/format.h>

int main() {
  fmt::print("{{\"ready\":{{\"stream_port\":null}}}}\n");
  std::fflush(stdout);
  return 0;
}

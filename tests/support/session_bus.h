// A D-Bus session bus of the test's own (a `dbus-daemon` it starts), so that
// what a test puts on the bus meets only the programs it gives the address
// to.
//
//   test::SessionBus bus;
//   ASSERT_EQ(bus.error(), "");
//   test::ChildProcess program(path, {}, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
#pragma once

#include <sys/types.h>

#include <string>

namespace melvra::test {

class SessionBus {
 public:
  SessionBus();
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  // Empty when the daemon is up, else why not.
  const std::string& error() const { return error_; }
  const std::string& address() const { return address_; }

 private:
  pid_t daemon_ = -1;
  std::string address_;
  std::string error_;
};

}  // namespace melvra::test

// A D-Bus session bus of the test's own (a `dbus-daemon` it starts), so that
// what a test puts on the bus meets only the programs it gives the address
// to, and names it owns there as a desktop service would.
//
//   test::SessionBus bus;
//   ASSERT_EQ(bus.error(), "");
//   auto watcher = bus.own("org.kde.StatusNotifierWatcher");   // held while `watcher` lives
//   test::ChildProcess program(path, {}, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
#pragma once

#include <sys/types.h>

#include <memory>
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

  // A name owned on the bus by a connection of the test's own; released when
  // the returned object goes. Null when the bus refused it.
  class Name {
   public:
    virtual ~Name() = default;
  };
  std::unique_ptr<Name> own(const std::string& name) const;

 private:
  pid_t daemon_ = -1;
  std::string address_;
  std::string error_;
};

}  // namespace melvra::test

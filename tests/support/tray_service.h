// A tray service on a session bus, as a desktop's panel runs it: it owns the
// StatusNotifierWatcher's name, takes the registrations of tray icons and
// lets the test read what each icon publishes.
//
//   test::TrayService service(bus.address());
//   ASSERT_EQ(service.error(), "");
//   ... the program registers its icon ...
//   auto name = service.item_property(service.items().front(), "IconName");
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace melvra::test {

class TrayService {
 public:
  explicit TrayService(const std::string& bus_address);
  ~TrayService();
  TrayService(const TrayService&) = delete;
  TrayService& operator=(const TrayService&) = delete;

  // Empty when the service is up, else why not.
  const std::string& error() const;

  // An icon that registered: the bus name it is on and its object path.
  struct Item {
    std::string owner;
    std::string path;
  };
  std::vector<Item> items() const;
  // A text property of the icon (org.kde.StatusNotifierItem); none when it
  // cannot be read.
  std::optional<std::string> item_property(const Item& item, const std::string& name) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace melvra::test

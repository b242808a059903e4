// The tray icon and the desktop's tray service (a StatusNotifierWatcher on a
// session bus of the test's own): the icon registers with the service once,
// however the indicator library's start falls out, and again with a service
// that comes back.
//
// The indicator library asks for its session bus and watches for the
// service at the same time. Which answer comes first is up to the machine;
// this file decides it where a case asks: it stands in for g_bus_get and
// g_bus_watch_name, and holds back the bus the library asked for until the
// library's watch has reported.
#include <dlfcn.h>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "framework/gtk/gtk_backend.h"
#include "framework/private_display.h"
#include "support/session_bus.h"
#include "support/tray_service.h"

namespace {

// While set, a bus the indicator library asks for reaches it only after its
// watch of the tray service has reported, as a loaded machine sometimes has
// it. Main thread only, as the library's callbacks.
bool g_library_hears_first = false;

bool from_indicator_library(const void* function) {
  Dl_info info{};
  return dladdr(function, &info) != 0 && info.dli_fname != nullptr &&
         std::string_view(info.dli_fname).find("libayatana-appindicator") != std::string_view::npos;
}

struct HeldBus {
  GAsyncReadyCallback callback = nullptr;
  gpointer data = nullptr;
  GAsyncResult* result = nullptr;  // once the bus is there
  bool watch_reported = false;
};
HeldBus* g_held = nullptr;
bool g_service_reported_first = false;  // to the library, while its bus was held

void hand_over_bus() {
  if (g_held == nullptr || g_held->result == nullptr || !g_held->watch_reported) return;
  HeldBus* held = std::exchange(g_held, nullptr);
  held->callback(nullptr, held->result, held->data);
  g_object_unref(held->result);
  delete held;
}

void watch_reported(bool service_there) {
  if (g_held == nullptr) return;
  g_service_reported_first = service_there;
  g_held->watch_reported = true;
  hand_over_bus();
}

struct Watch {
  GBusNameAppearedCallback appeared;
  GBusNameVanishedCallback vanished;
  gpointer data;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) void g_bus_get(GBusType type, GCancellable* cancellable,
                                                                 GAsyncReadyCallback callback, gpointer data) {
  using Real = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "g_bus_get"));
  if (!g_library_hears_first || !from_indicator_library(reinterpret_cast<const void*>(callback))) {
    real(type, cancellable, callback, data);
    return;
  }
  g_held = new HeldBus{callback, data};
  real(
      type, cancellable,
      [](GObject*, GAsyncResult* result, gpointer) {
        g_held->result = G_ASYNC_RESULT(g_object_ref(result));
        hand_over_bus();
      },
      nullptr);
}

extern "C" __attribute__((visibility("default"))) guint g_bus_watch_name(GBusType type, const gchar* name,
                                                                         GBusNameWatcherFlags flags,
                                                                         GBusNameAppearedCallback appeared,
                                                                         GBusNameVanishedCallback vanished,
                                                                         gpointer data, GDestroyNotify free_data) {
  using Real = guint (*)(GBusType, const gchar*, GBusNameWatcherFlags, GBusNameAppearedCallback,
                         GBusNameVanishedCallback, gpointer, GDestroyNotify);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "g_bus_watch_name"));
  if (!g_library_hears_first || free_data != nullptr ||
      !from_indicator_library(reinterpret_cast<const void*>(appeared))) {
    return real(type, name, flags, appeared, vanished, data, free_data);
  }
  return real(
      type, name, flags,
      [](GDBusConnection* bus, const gchar* watched, const gchar* owner, gpointer watch) {
        auto* w = static_cast<Watch*>(watch);
        w->appeared(bus, watched, owner, w->data);
        watch_reported(true);
      },
      [](GDBusConnection* bus, const gchar* watched, gpointer watch) {
        auto* w = static_cast<Watch*>(watch);
        if (w->vanished != nullptr) w->vanished(bus, watched, w->data);
        watch_reported(false);
      },
      new Watch{appeared, vanished, data}, [](gpointer watch) { delete static_cast<Watch*>(watch); });
}

namespace melvra::fw {
namespace {

using namespace std::chrono_literals;

// Runs the main context, where the tray's and the library's callbacks run,
// until `done` holds or `timeout` passes.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    while (g_main_context_iteration(nullptr, FALSE) != FALSE) {
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

void spin_for(std::chrono::milliseconds period) {
  spin_until([] { return false; }, period);
}

struct Start {
  const char* name;
  bool service_first;        // the service is on the bus before the tray is made
  bool library_hears_first;  // ... and the library hears of it before it has its bus
};

void PrintTo(const Start& start, std::ostream* out) { *out << start.name; }

class TrayOnTheBus : public ::testing::TestWithParam<Start> {
 protected:
  void SetUp() override {
    ASSERT_EQ(display_.error(), "");
    ASSERT_EQ(bus_.error(), "");
    // Before anything in this process opens the session bus.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    auto made = gtk::GtkBackend::create({});
    ASSERT_TRUE(made) << made.error();
    backend_ = std::move(*made);
  }

  static TrayDeclaration declaration() {
    TrayDeclaration tray;
    tray.icon = Icon{2, 2, Bytes(16, 0xff)};
    tray.menu.items = {MenuItem{"show", "Show", true, std::nullopt}};
    return tray;
  }

  // The icon's name as `service` reads it from the item (the item answers
  // on this thread, which keeps running the main context meanwhile).
  static std::optional<std::string> icon_name(const test::TrayService& service, const test::TrayService::Item& item) {
    auto read = std::async(std::launch::async, [&] { return service.item_property(item, "IconName"); });
    spin_until([&] { return read.wait_for(0s) == std::future_status::ready; }, 20s);
    return read.get();
  }

  const test::PrivateDisplay display_;
  test::SessionBus bus_;
  std::shared_ptr<gtk::GtkBackend> backend_;
};

TEST_P(TrayOnTheBus, TheIconRegistersOnceAndAgainWithAServiceThatComesBack) {
  const Start& start = GetParam();
  std::optional<test::TrayService> service;
  if (start.service_first) service.emplace(bus_.address());
  g_library_hears_first = start.library_hears_first;
  auto tray = backend_->create_tray(declaration());
  g_library_hears_first = false;
  ASSERT_TRUE(tray) << tray.error();
  if (!service) {
    spin_for(gtk::kTrayRegistrationGrace + 500ms);
    service.emplace(bus_.address());
  }
  ASSERT_EQ(service->error(), "");

  ASSERT_TRUE(spin_until([&] { return !service->items().empty(); }, 20s)) << "the icon never registered";
  EXPECT_EQ(g_service_reported_first, start.library_hears_first);
  // Past the time when the tray registers an icon that did not on its own.
  spin_for(gtk::kTrayRegistrationGrace + 500ms);
  const auto items = service->items();
  ASSERT_EQ(items.size(), 1U) << "registered more than once";
  GDBusConnection* own = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(items[0].owner, g_dbus_connection_get_unique_name(own));
  g_object_unref(own);
  EXPECT_EQ(icon_name(*service, items[0]), "melvra-tray-0");

  // The service goes away and another takes its place.
  service.reset();
  service.emplace(bus_.address());
  ASSERT_EQ(service->error(), "");
  ASSERT_TRUE(spin_until([&] { return !service->items().empty(); }, 20s)) << "not registered with the new service";
  spin_for(500ms);
  EXPECT_EQ(service->items().size(), 1U) << "registered more than once with the new service";
}

INSTANTIATE_TEST_SUITE_P(Starts, TrayOnTheBus,
                         ::testing::Values(Start{"LibraryHearsOfTheServiceBeforeItHasItsBus", true, true},
                                           Start{"LibraryHasItsBusFirst", true, false},
                                           Start{"ServiceComesLater", false, false}),
                         [](const ::testing::TestParamInfo<Start>& start) { return std::string(start.param.name); });

}  // namespace
}  // namespace melvra::fw

// The tray icon as an application indicator. The indicator protocol shows
// the menu on a click and reports only menu choices: clicks on the icon
// itself never reach `on_icon`. Where no desktop service takes indicators,
// the icon goes to the X11 system tray instead, with the same menu on a
// click. Main thread only.
#pragma once

#include <libayatana-appindicator/app-indicator-enum-types.h>
#include <libayatana-appindicator/app-indicator.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/api/tray.h"
#include "framework/gtk/gtk_engine.h"

namespace melvra::fw::gtk {

// Whether `display` has a system tray for icons: on X11, a client owns the
// system tray selection of its default screen. False on other displays.
bool system_tray_on(GdkDisplay* display);

// The indicator library asks for its session bus and starts watching for
// the tray service (org.kde.StatusNotifierWatcher) at once, and makes its
// proxy to the service with the bus it has when the service is reported. On
// a loaded machine the report can come first: the proxy is then made with no
// bus ("g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION (connection)'
// failed"), and the indicator, which has exported its item by then, never
// registers it until the service goes away and comes back. So if after
// `kTrayRegistrationGrace` the indicator is neither connected to a service
// nor fallen back to the X11 tray, the tray registers the item itself (an
// indicator that was only slower than that tells the service of the same
// item twice). From then on the indicator has its bus: when the service goes
// and comes back it falls back and registers again on its own.
class GtkTrayImpl final : public TrayIcon {
 public:
  // Writes the icon in all its sizes as an icon theme of its own, named as
  // the app is (the indicator takes icons by name, and the desktop draws the
  // size it needs), and shows the indicator; the caller keeps the tray in
  // `backend`.
  static Result<std::shared_ptr<GtkTrayImpl>> create(GtkBackend::Impl& backend, TrayDeclaration declaration);

  GtkTrayImpl(GtkBackend::Impl& backend, TrayDeclaration declaration, std::string theme_path, std::string icon_name,
              std::string id);
  ~GtkTrayImpl() override { teardown(); }

  Result<> set_menu(Menu menu) override;
  Result<> set_tooltip(std::optional<std::string> tooltip) override;

  // Activates a menu item as the user's click would.
  Result<> activate(std::string_view id);
  Json inspect() const;
  // Removes the indicator and its icon theme, when the app ends.
  void teardown();

 private:
  static void on_item(GtkMenuItem* item, gpointer data);
  // The check `kTrayRegistrationGrace` after the indicator was made, and the
  // answer to the registration it sent.
  static gboolean on_registration_due(gpointer data);
  static void on_registered(GObject* bus, GAsyncResult* result, gpointer data);

  GtkBackend::Impl& backend_;
  TrayDeclaration declaration_;
  std::string theme_path_;
  std::string icon_name_;
  std::string item_path_;  // where the indicator exports its item on the bus
  AppIndicator* indicator_ = nullptr;
  std::vector<std::pair<std::string, GtkWidget*>> items_;  // owned by the menu
  guint registration_due_ = 0;
  GCancellable* registering_ = nullptr;  // while the tray's own registration is under way
};

}  // namespace melvra::fw::gtk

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

  GtkBackend::Impl& backend_;
  TrayDeclaration declaration_;
  std::string theme_path_;
  std::string icon_name_;
  AppIndicator* indicator_ = nullptr;
  std::vector<std::pair<std::string, GtkWidget*>> items_;  // owned by the menu
};

}  // namespace melvra::fw::gtk

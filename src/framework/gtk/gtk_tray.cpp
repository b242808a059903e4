/*
 * Shows one tray icon through the indicator library and keeps its menu and tooltip up to date.
 * `create` checks the pictures, writes them as an icon theme in a temporary folder, then builds
 * the object around an indicator of a subclass made here. The subclass replaces the two hooks that
 * put the icon in the X11 system tray and take it out again. A one-shot timer later checks whether
 * the icon was taken either way, and otherwise registers it over the session bus. Timer, bus call
 * and signals all carry a raw pointer to the tray, so `teardown` has to stop them before the
 * object goes.
 */
#include "framework/gtk/gtk_tray.h"

#include <gdk/gdkx.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "core/log.h"
#include "framework/api/errors.h"

namespace melvra::fw::gtk {

namespace {

// The error `set_menu` and `set_tooltip` give once `teardown` has cleared `indicator_`.
constexpr std::string_view kTrayRemoved = "the tray icon was removed";

// The desktop's tray service on the session bus.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";

// Where the indicator library exports the item of the indicator `id`: its id
// with every character but letters and digits made '_', under its own path.
std::string item_path_of(std::string_view id) {
  // The id `melvra-tray-4242-0` gives `/org/ayatana/NotificationItem/melvra_tray_4242_0`. A D-Bus
  // object path allows only letters, digits and underscores between its slashes.
  std::string path = "/org/ayatana/NotificationItem/";
  for (const char c : id) path += g_ascii_isalnum(c) != FALSE ? c : '_';
  return path;
}

// Set on an indicator while it shows its icon in the X11 system tray.
constexpr const char* kFallenBack = "melvra-fallen-back";

// The folder that holds the icon themes of this process's tray icons.
Result<std::string> tray_folder(GtkBackend::Impl& backend) {
  // Made for the first tray and shared from then on: each tray writes into a subfolder named by
  // its index. After a failure the stored path is still empty, so the next tray tries again.
  if (!backend.tray_folder.empty()) return backend.tray_folder;
  GError* error = nullptr;
  // GLib replaces the `XXXXXX` to get an unused name and creates the folder. The returned string
  // is ours, hence the `g_free` once it is copied.
  gchar* folder = g_dir_make_tmp("melvra-tray-XXXXXX", &error);
  if (folder == nullptr) return std::unexpected(error_text(error, "cannot create a folder"));
  backend.tray_folder = folder;
  g_free(folder);
  return backend.tray_folder;
}

// ---- the icon in the X11 system tray, where no desktop service takes it ----
//
// The indicator library puts a status icon there when nothing takes
// indicators, and names it after the indicator. That name changes the window
// class, which GTK can do only by withdrawing and remaking the icon's
// window; remade, it arrives in the tray a second time and GTK's count of
// its paused updates goes wrong ("gdk_window_thaw_toplevel_updates:
// assertion ... failed"). This indicator makes its status icon without a
// name and otherwise as the library does: visible while the indicator is
// active, its menu on either click.

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

struct TrayIndicator {
  // Must stay the first member: GObject treats a pointer to the instance as a pointer to its
  // parent type. The class struct below follows the same rule.
  AppIndicator parent;
};
struct TrayIndicatorClass {
  AppIndicatorClass parent_class;
};

GType tray_indicator_get_type();

// Used for the first picture by `make_status_icon` and for later changes by `follow_icon`. An
// indicator without an icon name leaves the status icon as it is.
void show_icon_of(AppIndicator* indicator, GtkStatusIcon* icon) {
  const gchar* name = app_indicator_get_icon(indicator);
  if (name == nullptr) return;
  // An icon named in a theme of the indicator's own is looked up there too.
  if (const gchar* theme = app_indicator_get_icon_theme_path(indicator)) {
    GtkIconTheme* themes = gtk_icon_theme_get_default();
    gchar** paths = nullptr;
    // This hands out a copy of the search path, to be freed here. The look through it keeps
    // repeated icon changes from adding the same folder to the process-wide theme again and again.
    gtk_icon_theme_get_search_path(themes, &paths, nullptr);
    const bool known = paths != nullptr && g_strv_contains(paths, theme);
    g_strfreev(paths);
    if (!known) gtk_icon_theme_append_search_path(themes, theme);
  }
  // Names from `icon_name_for` never hold a slash, so this tray's own icons take the second branch
  // and are found through the search path extended above.
  if (g_path_is_absolute(name)) {
    gtk_status_icon_set_from_file(icon, name);
  } else {
    gtk_status_icon_set_from_icon_name(icon, name);
  }
}

// Only the passive status hides the icon. The string argument is there to match the signal and is
// not read, which lets `make_status_icon` call this directly with null.
void follow_status(AppIndicator* indicator, const gchar*, gpointer icon) {
  gtk_status_icon_set_visible(GTK_STATUS_ICON(icon),
                              app_indicator_get_status(indicator) != APP_INDICATOR_STATUS_PASSIVE);
}

void follow_icon(AppIndicator* indicator, gpointer icon) { show_icon_of(indicator, GTK_STATUS_ICON(icon)); }

// The menu is asked for at each click, so one replaced by `set_menu` shows up without reconnecting
// anything. The icon is passed along as the data the position function needs to place the menu
// next to it.
void pop_up_menu(GtkStatusIcon* icon, guint button, guint time, gpointer indicator) {
  GtkMenu* menu = app_indicator_get_menu(APP_INDICATOR(indicator));
  if (menu == nullptr) return;
  gtk_menu_popup(menu, nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
}

// The status icon's "activate" signal carries no button or time, so the main button and the time
// of the current event stand in for them.
void activate(GtkStatusIcon* icon, gpointer indicator) {
  pop_up_menu(icon, 1, gtk_get_current_event_time(), indicator);
}

// Called by the indicator library when no desktop service takes the indicator. The reference from
// `gtk_status_icon_new` goes to the library with the return value, and `drop_status_icon` releases
// it.
GtkStatusIcon* make_status_icon(AppIndicator* indicator) {
  GtkStatusIcon* icon = gtk_status_icon_new();
  if (const gchar* title = app_indicator_get_title(indicator)) gtk_status_icon_set_title(icon, title);
  show_icon_of(indicator, icon);
  // Applies the current status by hand: the signal connected next reports only later changes.
  follow_status(indicator, nullptr, icon);
  g_signal_connect(indicator, APP_INDICATOR_SIGNAL_NEW_STATUS, G_CALLBACK(follow_status), icon);
  g_signal_connect(indicator, APP_INDICATOR_SIGNAL_NEW_ICON, G_CALLBACK(follow_icon), icon);
  g_signal_connect(icon, "activate", G_CALLBACK(activate), indicator);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(pop_up_menu), indicator);
  // The mark `on_registration_due` looks for. It is a plain pointer without a destroy function, so
  // it owns nothing.
  g_object_set_data(G_OBJECT(indicator), kFallenBack, icon);
  return icon;
}

// Undoes `make_status_icon` when the library ends the fallback. The handlers on both sides hold
// bare pointers to each other, so both sets are disconnected before the icon is released; a later
// status change would otherwise reach a freed icon.
void drop_status_icon(AppIndicator* indicator, GtkStatusIcon* icon) {
  g_object_set_data(G_OBJECT(indicator), kFallenBack, nullptr);
  g_signal_handlers_disconnect_by_data(indicator, icon);
  g_signal_handlers_disconnect_by_data(icon, indicator);
  gtk_status_icon_set_visible(icon, FALSE);
  g_object_unref(icon);
}

G_GNUC_END_IGNORE_DEPRECATIONS

void tray_indicator_class_init(gpointer klass, gpointer) {
  auto* indicator_class = static_cast<AppIndicatorClass*>(klass);
  // The hooks are set in this subclass's own class struct, so plain indicators of the library keep
  // theirs.
  indicator_class->fallback = make_status_icon;
  indicator_class->unfallback = drop_status_icon;
}

// A GObject type name can be registered only once per process. The function-local static does it
// at the first call and returns the same type afterwards.
GType tray_indicator_get_type() {
  static const GType type = g_type_register_static_simple(APP_INDICATOR_TYPE, "MelvraTrayIndicator",
                                                          sizeof(TrayIndicatorClass), tray_indicator_class_init,
                                                          sizeof(TrayIndicator), nullptr, static_cast<GTypeFlags>(0));
  return type;
}

}  // namespace

bool system_tray_on(GdkDisplay* display) {
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  GdkScreen* screen = gdk_display_get_default_screen(display);
  Display* x_display = GDK_DISPLAY_XDISPLAY(display);
  // Screen 0 gives `_NET_SYSTEM_TRAY_S0`, the selection a running tray manager owns under the
  // freedesktop system tray protocol.
  const std::string name = fmt::format("_NET_SYSTEM_TRAY_S{}", gdk_x11_screen_get_screen_number(screen));
  // With False the atom is created if nobody has used the name yet, so the owner query below
  // always has an atom to ask about and answers None.
  const Atom selection = XInternAtom(x_display, name.c_str(), False);
  return XGetSelectionOwner(x_display, selection) != None;
}

namespace {

// A file name to give the icon in its theme: the app's identifier, as the
// installed icon is named, or one of the tray's own.
std::string icon_name_for(GtkBackend::Impl& backend, std::size_t index) {
  // The result becomes a file name in `write_icon_theme`. An empty identifier, one with a slash or
  // one starting with a dot is therefore replaced: the tray with index 2 gets `melvra-tray-2`.
  std::string name = backend.host != nullptr ? backend.host->app_handle().context().identifier : std::string();
  if (name.empty() || name.find('/') != std::string::npos || name.starts_with('.')) {
    name = fmt::format("melvra-tray-{}", index);
  }
  return name;
}

// Writes each picture as <theme>/hicolor/<W>x<H>/apps/<name>.png, with the
// theme's index, so that the desktop (over the bus, or GTK for the system
// tray) picks the size it draws. The first picture of a size wins.
Result<> write_icon_theme(const std::string& theme, const std::string& name, const std::vector<const Icon*>& pictures) {
  // Both strings grow together, one entry per written size. Sizes 16x16 and 32x32 give the list
  // `16x16/apps,32x32/apps` and one group for each of the two; the index needs a directory in both
  // places to use it.
  std::string directories;
  std::string groups;
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    const Icon& picture = *pictures[i];
    const std::string directory = fmt::format("{}x{}/apps", picture.width, picture.height);
    const std::string folder = fmt::format("{}/hicolor/{}", theme, directory);
    // The folder made for an earlier picture of the same size marks that size as taken, so no
    // separate set is kept.
    if (g_file_test(folder.c_str(), G_FILE_TEST_IS_DIR)) continue;
    // Also creates the theme and `hicolor` folders above it, open to the current user only.
    if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
      return std::unexpected(fmt::format("cannot create {}: {}", folder, g_strerror(errno)));
    }
    const auto pixbuf = pixbuf_of(picture);
    GError* error = nullptr;
    const std::string file = fmt::format("{}/{}.png", folder, name);
    if (gdk_pixbuf_save(pixbuf.get(), file.c_str(), "png", &error, nullptr) == FALSE) {
      return std::unexpected(error_text(error, "cannot write the icon"));
    }
    directories += (directories.empty() ? "" : ",") + directory;
    groups += fmt::format("\n[{}]\nSize={}\nContext=Applications\nType=Fixed\n", directory, picture.width);
  }
  // Icon lookups fall back to the hicolor theme whatever theme the desktop uses, so pictures filed
  // under it are found in all of them.
  const std::string index = fmt::format("[Icon Theme]\nName=Hicolor\nDirectories={}\n{}", directories, groups);
  GError* error = nullptr;
  if (g_file_set_contents(fmt::format("{}/hicolor/index.theme", theme).c_str(), index.c_str(),
                          static_cast<gssize>(index.size()), &error) == FALSE) {
    return std::unexpected(error_text(error, "cannot write the icon theme"));
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<GtkTrayImpl>> GtkTrayImpl::create(GtkBackend::Impl& backend, TrayDeclaration declaration) {
  // The main icon goes first, so it wins over an entry of `icon_sizes` with the same width and
  // height. The pointers lead into `declaration` and must not be used after it is moved from at
  // the end.
  std::vector<const Icon*> pictures{&declaration.icon};
  for (const auto& size : declaration.icon_sizes) pictures.push_back(&size);
  for (const Icon* picture : pictures) {
    // All pictures are checked before anything is written, so a bad one leaves no files behind.
    if (!pixbuf_of(*picture)) return std::unexpected(std::string("the tray icon is not a valid RGBA image"));
  }
  auto folder = tray_folder(backend);
  if (!folder) return std::unexpected(std::move(folder.error()));
  // The number of trays the backend holds now. It names the folder, the id and, if needed, the
  // icon, and moves on only because the caller adds the finished tray to the backend.
  const std::size_t index = backend.trays.size();
  std::string theme = fmt::format("{}/{}", *folder, index);
  std::string name = icon_name_for(backend, index);
  // A half-written theme is removed again, while the shared folder stays for other trays. Trouble
  // in removing it is ignored so that the caller gets the error that came first.
  if (auto written = write_icon_theme(theme, name, pictures); !written) {
    std::error_code ignored;
    std::filesystem::remove_all(theme, ignored);
    return std::unexpected(std::move(written.error()));
  }
  // The process id keeps the ids of two running instances apart: process 4242 names its first tray
  // `melvra-tray-4242-0`.
  const std::string id = fmt::format("melvra-tray-{}-{}", static_cast<long>(getpid()), index);
  return std::make_shared<GtkTrayImpl>(backend, std::move(declaration), std::move(theme), std::move(name), id);
}

// Expects the icon theme to be on disk already. The id itself is not kept, only the bus path
// worked out from it.
GtkTrayImpl::GtkTrayImpl(GtkBackend::Impl& backend, TrayDeclaration declaration, std::string theme_path,
                         std::string icon_name, std::string id)
    : backend_(backend),
      declaration_(std::move(declaration)),
      theme_path_(std::move(theme_path)),
      icon_name_(std::move(icon_name)),
      item_path_(item_path_of(id)) {
  // As app_indicator_new makes one, of the type above.
  GEnumClass* categories = static_cast<GEnumClass*>(g_type_class_ref(APP_INDICATOR_TYPE_INDICATOR_CATEGORY));
  const GEnumValue* category = g_enum_get_value(categories, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  // The "category" property takes the enum value's nick, a string that belongs to the enum class.
  // The class is therefore released only after this call. The reference returned here is held
  // until `teardown`.
  indicator_ = APP_INDICATOR(g_object_new(tray_indicator_get_type(), "id", id.c_str(), "category",
                                          category != nullptr ? category->value_nick : nullptr, "icon-name",
                                          icon_name_.c_str(), nullptr));
  g_type_class_unref(categories);
  // Set before the status turns active, so that the icon name can be found when the icon is first
  // shown.
  app_indicator_set_icon_theme_path(indicator_, theme_path_.c_str());
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  (void)set_tooltip(declaration_.tooltip);
  (void)set_menu(declaration_.menu);
  // Runs once, since the callback removes its source on each way out. The id is kept so that
  // `teardown` can stop it before it fires.
  registration_due_ = g_timeout_add(static_cast<guint>(kTrayRegistrationGrace.count()), on_registration_due, this);
}

gboolean GtkTrayImpl::on_registration_due(gpointer data) {
  auto* self = static_cast<GtkTrayImpl*>(data);
  // Returning `G_SOURCE_REMOVE` ends the source, so the id is cleared first; `teardown` would
  // otherwise try to remove a source that is gone.
  self->registration_due_ = 0;
  gboolean connected = FALSE;
  g_object_get(self->indicator_, "connected", &connected, nullptr);
  // Either the tray service has the item or the status icon stands in the X11 tray: nothing is
  // left to do.
  if (connected != FALSE || g_object_get_data(G_OBJECT(self->indicator_), kFallenBack) != nullptr) {
    return G_SOURCE_REMOVE;
  }
  // The indicator has its bus by now (it is stuck only when the service was
  // reported to it first), so this returns that bus without waiting.
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    MELVRA_INFO(kLogTarget, log::tag::win, "tray icon not registered: {}", error_text(error, "no session bus"));
    return G_SOURCE_REMOVE;
  }
  MELVRA_INFO(kLogTarget, log::tag::win, "the tray icon did not reach the tray service by itself: registering {}",
              self->item_path_);
  // Set for as long as the call is under way, which is how `teardown` knows there is something to
  // cancel.
  self->registering_ = g_cancellable_new();
  // `NO_AUTO_START` keeps the call from launching a tray service where none is running, and -1
  // means the default timeout. The call takes over the floating variant, so it is not released
  // here.
  g_dbus_connection_call(bus, kWatcherName, kWatcherPath, kWatcherInterface, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", self->item_path_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
                         self->registering_, on_registered, self);
  g_object_unref(bus);
  return G_SOURCE_REMOVE;
}

// A cancelled call still ends up here, possibly after the tray was destroyed. The result is
// therefore finished and checked for cancellation before `data` is touched.
void GtkTrayImpl::on_registered(GObject* bus, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  if (reply != nullptr) g_variant_unref(reply);
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {  // the tray is gone
    g_error_free(error);
    return;
  }
  auto* self = static_cast<GtkTrayImpl*>(data);
  // The call is over, so `teardown` must find nothing to cancel.
  g_clear_object(&self->registering_);
  if (error != nullptr) {
    MELVRA_INFO(kLogTarget, log::tag::win, "registering the tray icon with the tray service failed: {}",
                error_text(error, ""));
  }
}

// Builds a whole new menu each time. `items_` points at the entries of the old one, so it is
// emptied before the indicator swaps menus and refilled with the new entries, which live as long
// as the new menu.
Result<> GtkTrayImpl::set_menu(Menu menu) {
  if (indicator_ == nullptr) return fail(kTrayRemoved);
  GtkWidget* widget = gtk_menu_new();
  items_.clear();
  for (const auto& item : menu.items) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
    gtk_widget_set_sensitive(entry, item.enabled ? TRUE : FALSE);
    // Each entry carries its own copy of the id, freed along with the entry. `on_item` reads it,
    // so it does not depend on `items_`.
    g_object_set_data_full(G_OBJECT(entry), "melvra-item", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(entry, "activate", G_CALLBACK(on_item), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(widget), entry);
    items_.emplace_back(item.id, entry);
  }
  // On a menu this shows the entries and not the menu itself, which appears on a click.
  gtk_widget_show_all(widget);
  app_indicator_set_menu(indicator_, GTK_MENU(widget));
  // Moved only after the loop has read it; `inspect` reports from this copy.
  declaration_.menu = std::move(menu);
  return {};
}

// The tooltip is shown as the indicator's title. No tooltip becomes an empty title, while
// `declaration_` keeps the difference, so `inspect` still reports null.
Result<> GtkTrayImpl::set_tooltip(std::optional<std::string> tooltip) {
  if (indicator_ == nullptr) return fail(kTrayRemoved);
  app_indicator_set_title(indicator_, tooltip ? tooltip->c_str() : "");
  declaration_.tooltip = std::move(tooltip);
  return {};
}

// With duplicate ids the first entry counts. After `teardown` the list is empty, so any id is
// reported as unknown.
Result<> GtkTrayImpl::activate(std::string_view id) {
  for (const auto& [item_id, widget] : items_) {
    if (item_id != id) continue;
    if (gtk_widget_get_sensitive(widget) == FALSE) return std::unexpected(std::string("the menu item is disabled"));
    // Runs `on_item`, and through it the app's callback, before returning. That callback may
    // replace the menu and with it `items_`, so the loop is left at once.
    gtk_menu_item_activate(GTK_MENU_ITEM(widget));
    return {};
  }
  return std::unexpected(fmt::format("no menu item `{}`", id));
}

Json GtkTrayImpl::inspect() const {
  Json items = Json::array();
  for (const auto& item : declaration_.menu.items) {
    items.push_back({{"id", item.id}, {"label", item.label}, {"enabled", item.enabled}});
  }
  Json sizes = Json::array();
  for (const auto& size : declaration_.icon_sizes) sizes.push_back({{"width", size.width}, {"height", size.height}});
  // The tooltip comes from the stored declaration, the title from the library itself. After
  // `teardown` only the title turns null.
  return {{"icon", {{"width", declaration_.icon.width}, {"height", declaration_.icon.height}}},
          {"icon_sizes", sizes},
          {"icon_name", icon_name_},
          {"icon_theme_path", theme_path_},
          {"tooltip", declaration_.tooltip ? Json(*declaration_.tooltip) : Json(nullptr)},
          {"title", indicator_ != nullptr && app_indicator_get_title(indicator_) != nullptr
                        ? Json(app_indicator_get_title(indicator_))
                        : Json(nullptr)},
          {"menu", items}};
}

// The destructor calls this too, so a second call has to do nothing; the null indicator marks the
// work as done.
void GtkTrayImpl::teardown() {
  if (indicator_ == nullptr) return;
  if (registration_due_ != 0) g_source_remove(std::exchange(registration_due_, 0));
  if (registering_ != nullptr) {
    // Cancelling makes `on_registered` return before it uses its pointer to this tray.
    g_cancellable_cancel(registering_);
    g_clear_object(&registering_);
  }
  g_signal_handlers_disconnect_by_data(indicator_, this);
  // The menu can outlive this object if something else holds it, and its entries carry a raw
  // pointer to the tray.
  for (const auto& [id, widget] : items_) g_signal_handlers_disconnect_by_data(widget, this);
  items_.clear();
  // Going passive takes the icon off the desktop even if someone else still holds a reference to
  // the indicator.
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
  g_object_unref(indicator_);
  indicator_ = nullptr;
  std::error_code ignored;
  // Comes last, once nothing here shows the icon from these files any more.
  if (!theme_path_.empty()) std::filesystem::remove_all(theme_path_, ignored);
}

// Reached by a user's click and by `activate` alike. Without a callback, or once the host is gone,
// the choice is dropped.
void GtkTrayImpl::on_item(GtkMenuItem* item, gpointer data) {
  auto* self = static_cast<GtkTrayImpl*>(data);
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "melvra-item"));
  if (id == nullptr || !self->declaration_.on_menu || self->backend_.host == nullptr) return;
  self->declaration_.on_menu(self->backend_.host->app_handle(), id);
}

}  // namespace melvra::fw::gtk

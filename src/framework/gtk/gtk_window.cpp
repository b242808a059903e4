/*
 * Drives one GTK top-level window and the web view inside it. Calls from the app go to GTK; GTK's
 * signals return through static handlers, which update the recorded state and pass changes to
 * fire(), and that runs the app's handlers. window_ is null once the widgets are gone, and an app
 * handler may destroy the window, so code that continues after fire() must check it again. GTK
 * counts in its own units: results are multiplied by the scale factor, requested sizes and
 * positions divided by it. File drags follow their own sequence of states in drag_.
 */
#include "framework/gtk/gtk_window.h"

#include <fmt/format.h>

namespace melvra::fw::gtk {

GtkWindowImpl::GtkWindowImpl(GtkBackend::Impl& backend, const WindowDeclaration& declaration)
    : backend_(backend), label_(declaration.label) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // A new top-level is floating or held by GTK; this takes a reference of our own, so the pointer
  // stays valid through gtk_widget_destroy() until destroy_widgets() drops it.
  g_object_ref_sink(window_);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_widget_set_name(window_, label_.c_str());
  gtk_window_set_title(window, declaration.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(declaration.size.width), static_cast<int>(declaration.size.height));
  gtk_window_set_resizable(window, declaration.resizable ? TRUE : FALSE);
  // Has to be known before fix_size() runs below, which acts only on windows that cannot be
  // resized.
  resizable_ = declaration.resizable;
  gtk_window_set_deletable(window, declaration.closable ? TRUE : FALSE);
  gtk_window_set_decorated(window, declaration.decorations ? TRUE : FALSE);
  gtk_window_set_keep_above(window, declaration.always_on_top ? TRUE : FALSE);
  gtk_window_set_keep_below(window, declaration.always_on_bottom ? TRUE : FALSE);
  gtk_window_set_skip_taskbar_hint(window, declaration.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_skip_pager_hint(window, declaration.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_focus_on_map(window, declaration.focus ? TRUE : FALSE);
  gtk_window_set_accept_focus(window, declaration.focusable ? TRUE : FALSE);
  if (declaration.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (declaration.visible_on_all_workspaces) gtk_window_stick(window);
  always_on_top_ = declaration.always_on_top;
  theme_ = declaration.theme;
  shadow_ = declaration.shadow;
  last_size_ = declaration.size;
  min_size_ = declaration.min_size;
  max_size_ = declaration.max_size;
  // Reads min_size_ and max_size_, so both are stored first.
  apply_min_size();
  // A widget's visual is fixed when it is realized, so this comes before the window is shown.
  // Making it app-paintable keeps GTK from drawing the theme's background over the transparency.
  if (declaration.transparent) {
    // Only what the page paints shows; without a compositor the visual is
    // still ARGB, the desktop behind just does not shine through.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_))) {
      gtk_widget_set_visual(window_, visual);
    }
    gtk_widget_set_app_paintable(window_, TRUE);
  }
  // Without a host there is no app handle to ask for icons, and the window goes without one.
  if (backend.host != nullptr) set_app_icon(backend.host->app_handle());
  webview_ = std::make_shared<GtkWebviewImpl>(backend, declaration);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(webview_->view()));
  // Showing the window does not show its children, so the view is shown by itself. The window
  // stays hidden until the end of the constructor.
  gtk_widget_show(GTK_WIDGET(webview_->view()));
  // Needs webview_: the size request is placed on the view, not on the window.
  fix_size(declaration.size);

  // GDK delivers configure and focus events only to windows that select them with these masks.
  gtk_widget_add_events(window_, GDK_STRUCTURE_MASK | GDK_FOCUS_CHANGE_MASK);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_state), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(on_scale), this);
  if (declaration.drag_drop_enabled) take_file_drops();

  // Asked for before the window is shown, so that it appears in this state instead of changing
  // after it is on screen.
  if (declaration.maximized) gtk_window_maximize(window);
  if (declaration.fullscreen) gtk_window_fullscreen(window);
  // The starting value for on_scale(), which reports a scale only when it differs from this one.
  last_scale_ = gtk_widget_get_scale_factor(window_);
  if (declaration.visible) gtk_widget_show(window_);
}

void GtkWindowImpl::set_app_icon(const AppHandle& app) {
  // Every size there is: the desktop takes the one it draws (title bar,
  // task switcher, dock), without scaling a small one up.
  std::vector<const Icon*> icons;
  for (const auto& icon : app.context().window_icons) icons.push_back(&icon);
  // The default icon is a fallback, used only when the context lists no window icons.
  if (icons.empty()) {
    if (const Icon* icon = app.default_window_icon()) icons.push_back(icon);
  }
  // Owns the pixbufs while the GList merely points at them. GTK takes its own references in
  // gtk_window_set_icon_list(), so afterwards the list's nodes are freed and these references end
  // with the function.
  std::vector<Ref<GdkPixbuf>> pixbufs;
  GList* list = nullptr;
  for (const Icon* icon : icons) {
    auto pixbuf = pixbuf_of(*icon);
    // An icon that gives no pixbuf is skipped and the other sizes are still used. If none is left,
    // the list stays null and the window's icon is not touched.
    if (!pixbuf) continue;
    list = g_list_append(list, pixbuf.get());
    pixbufs.push_back(std::move(pixbuf));
  }
  if (list != nullptr) gtk_window_set_icon_list(GTK_WINDOW(window_), list);
  g_list_free(list);
}

void GtkWindowImpl::teardown() {
  destroy_widgets();
  // App code's handlers often hold the window they listen to: kept, they
  // would keep it (and its web view) alive in a cycle past the app's end.
  handlers_.clear();
}

// Shared by teardown() and destroy(). The null check makes a second call do nothing. Order
// matters: handlers are disconnected first, so that taking the widgets apart cannot call back into
// this object, and the web view ends its scripts and channels while its widget still exists.
void GtkWindowImpl::destroy_widgets() {
  if (window_ == nullptr) return;
  g_signal_handlers_disconnect_by_data(window_, this);
  // The pending idle call holds a raw pointer to this object and must not outlive it.
  if (leave_source_ != 0) g_source_remove(leave_source_);
  leave_source_ = 0;
  // The drag handlers from take_file_drops() sit on the view, not on the window, and need their
  // own disconnect.
  if (webview_ && webview_->view() != nullptr) g_signal_handlers_disconnect_by_data(webview_->view(), this);
  if (webview_) webview_->teardown();
  gtk_widget_destroy(window_);
  g_object_unref(window_);
  window_ = nullptr;
}

// The loop runs over a copy, so it also survives a handler that calls destroy(), which clears
// handlers_ midway. The handlers left in the copy still get the event.
void GtkWindowImpl::fire(WindowEvent::Kind kind) {
  const WindowEvent event{std::move(kind)};
  const auto handlers = handlers_;  // a handler may add another
  for (const auto& handler : handlers) handler(event);
}

void GtkWindowImpl::apply_min_size() {
  if (window_ == nullptr) return;
  // One call sets both bounds: each call replaces the hints of the last.
  GdkGeometry geometry{};
  int hints = 0;
  if (min_size_) {
    geometry.min_width = static_cast<int>(min_size_->width);
    geometry.min_height = static_cast<int>(min_size_->height);
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (max_size_) {
    geometry.max_width = static_cast<int>(max_size_->width);
    geometry.max_height = static_cast<int>(max_size_->height);
    hints |= GDK_HINT_MAX_SIZE;
  }
  // With neither bound set this passes no geometry and no flags, which lifts limits set earlier.
  // That is how set_min_size() with an empty optional removes the minimum while a maximum, if
  // there is one, is sent again.
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, hints != 0 ? &geometry : nullptr,
                                static_cast<GdkWindowHints>(hints));
}

Result<> GtkWindowImpl::show() {
  gtk_widget_show(window_);
  return {};
}

Result<> GtkWindowImpl::hide() {
  gtk_widget_hide(window_);
  return {};
}

// Asks the app before anything is destroyed. Both the app's own call and the user's close button,
// through on_delete(), come this way; destroy() skips the question.
Result<> GtkWindowImpl::close() {
  WindowEvent::CloseRequested request;
  // The flag is shared: the event is copied on its way to the handlers, and a handler that sets it
  // through its copy is seen here.
  const auto prevent = request.prevent;
  fire(request);
  // A handler may already have destroyed the window itself; a second destroy() is then not needed.
  if (*prevent || window_ == nullptr) return {};
  return destroy();
}

// Destroyed is sent after the widgets are gone, so a handler that asks destroyed() gets true. The
// handlers are dropped after that last event, and the back end forgets the window at the very end.
Result<> GtkWindowImpl::destroy() {
  // Held here: the back end's list drops its reference on the way.
  std::shared_ptr<GtkWindowImpl> keep;
  for (const auto& window : backend_.windows) {
    if (window.get() == this) keep = window;
  }
  destroy_widgets();
  fire(WindowEvent::Destroyed{});
  handlers_.clear();
  backend_.forget_window(this);
  return {};
}

Result<> GtkWindowImpl::set_focus() {
  gtk_window_present(GTK_WINDOW(window_));
  return {};
}

Result<> GtkWindowImpl::minimize() {
  gtk_window_iconify(GTK_WINDOW(window_));
  return {};
}

Result<> GtkWindowImpl::unminimize() {
  gtk_window_deiconify(GTK_WINDOW(window_));
  return {};
}

Result<> GtkWindowImpl::maximize() {
  gtk_window_maximize(GTK_WINDOW(window_));
  return {};
}

Result<> GtkWindowImpl::unmaximize() {
  gtk_window_unmaximize(GTK_WINDOW(window_));
  return {};
}

Result<> GtkWindowImpl::toggle_maximize() {
  return gtk_window_is_maximized(GTK_WINDOW(window_)) ? unmaximize() : maximize();
}

Result<> GtkWindowImpl::set_fullscreen(bool on) {
  if (on) {
    gtk_window_fullscreen(GTK_WINDOW(window_));
  } else {
    gtk_window_unfullscreen(GTK_WINDOW(window_));
  }
  return {};
}

Result<> GtkWindowImpl::set_always_on_top(bool on) {
  gtk_window_set_keep_above(GTK_WINDOW(window_), on ? TRUE : FALSE);
  // Kept here because is_always_on_top() and inspect() answer from this field, not from GTK.
  always_on_top_ = on;
  return {};
}

Result<> GtkWindowImpl::set_skip_taskbar(bool skip) {
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), skip ? TRUE : FALSE);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window_), skip ? TRUE : FALSE);
  return {};
}

Result<> GtkWindowImpl::set_shadow(bool on) {
  // On X11 the shadow of an undecorated window belongs to the compositor;
  // the setting is kept for queries.
  shadow_ = on;
  return {};
}

Result<> GtkWindowImpl::set_size(Size size) {
  // Sizes and positions through this interface are physical pixels; GTK
  // counts in its own units, one per scale step.
  const auto scale = static_cast<std::uint32_t>(std::max(1, gtk_widget_get_scale_factor(window_)));
  // Division rounds down: at scale 2, 801 by 600 pixels become 400 by 300 units. A size of 1 or 0
  // would become 0, which gtk_window_resize() does not accept, so 1 is the least.
  const Size units{std::max<std::uint32_t>(1, size.width / scale), std::max<std::uint32_t>(1, size.height / scale)};
  // The new size request must be in place before the resize; the old one would hold a fixed window
  // at its former size.
  fix_size(units);
  // GTK never makes a window that is not resizable smaller than its default
  // size: that follows the size asked for, or the window keeps its first one.
  if (!resizable_) {
    gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(units.width), static_cast<int>(units.height));
  }
  gtk_window_resize(GTK_WINDOW(window_), static_cast<int>(units.width), static_cast<int>(units.height));
  return {};
}

Result<> GtkWindowImpl::set_min_size(std::optional<Size> size) {
  min_size_ = size;
  apply_min_size();
  return {};
}

Result<> GtkWindowImpl::set_position(Position position) {
  const int scale = std::max(1, gtk_widget_get_scale_factor(window_));
  // Integer division drops the remainder, so at scale 2 a request for x = 101 moves the window to
  // unit 50, which is pixel 100.
  gtk_window_move(GTK_WINDOW(window_), position.x / scale, position.y / scale);
  return {};
}

Result<> GtkWindowImpl::start_dragging() {
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return std::unexpected(std::string("no pointer to drag with"));
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // Button 1 is the one GTK takes as held during the move. The start point is the pointer's
  // position on the screen, in GTK's units, so it is not scaled.
  gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
  return {};
}

Result<bool> GtkWindowImpl::is_visible() const {
  return gtk_widget_get_visible(window_) != FALSE;
}
// Answers from the state on_state() stored last, so it changes when the window manager reports the
// change, not when minimize() is called. is_fullscreen() works the same way.
Result<bool> GtkWindowImpl::is_minimized() const { return minimized_; }
Result<bool> GtkWindowImpl::is_maximized() const {
  return gtk_window_is_maximized(GTK_WINDOW(window_)) != FALSE;
}
Result<bool> GtkWindowImpl::is_fullscreen() const { return fullscreen_; }
Result<bool> GtkWindowImpl::is_focused() const {
  return focused_ || gtk_window_is_active(GTK_WINDOW(window_)) != FALSE;
}

Result<Size> GtkWindowImpl::inner_size() const {
  int width = 0;
  int height = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
  return physical_size(width, height);
}

Result<Size> GtkWindowImpl::outer_size() const {
  // The frame can be measured only once the window has a GdkWindow, that is, after it was
  // realized. Before that the inner size stands in, without any decorations.
  if (GdkWindow* gdk = gtk_widget_get_window(window_)) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    return physical_size(frame.width, frame.height);
  }
  return inner_size();
}

Result<Position> GtkWindowImpl::inner_position() const {
  if (GdkWindow* gdk = gtk_widget_get_window(window_)) {
    int x = 0;
    int y = 0;
    gdk_window_get_origin(gdk, &x, &y);
    return physical_position(x, y);
  }
  // Before the window is realized there is no content origin to ask for, so the outer position is
  // given.
  return outer_position();
}

Result<Position> GtkWindowImpl::outer_position() const {
  int x = 0;
  int y = 0;
  gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  return physical_position(x, y);
}

Result<double> GtkWindowImpl::scale_factor() const {
  return static_cast<double>(gtk_widget_get_scale_factor(window_));
}

Result<std::string> GtkWindowImpl::title() const {
  const char* title = gtk_window_get_title(GTK_WINDOW(window_));
  return std::string(title != nullptr ? title : "");
}

Result<std::optional<Theme>> GtkWindowImpl::theme() const {
  // A theme set in the declaration wins over the desktop's settings.
  if (theme_) return theme_;
  GtkSettings* settings = gtk_widget_get_settings(window_);
  // An empty optional says that the theme is unknown; it is not an error.
  if (settings == nullptr) return std::optional<Theme>();
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
  std::string theme_name = name != nullptr ? name : "";
  g_free(name);
  // Lowercased so that the comparison ignores case: "Adwaita-Dark" becomes "adwaita-dark" and
  // counts as dark.
  for (auto& c : theme_name) c = static_cast<char>(g_ascii_tolower(c));
  // Dark variants of GTK themes are named "<Theme>-dark" by convention.
  const bool dark = prefer_dark != FALSE || theme_name.ends_with("-dark") || theme_name.ends_with(":dark");
  return std::optional<Theme>(dark ? Theme::dark : Theme::light);
}

Result<> GtkWindowImpl::set_effects(Json effects) {
  // GTK draws no material effects behind a window: the request is kept so
  // that the page reads back what it asked for.
  effects_ = std::move(effects);
  return {};
}

namespace {

// Converts a monitor to physical pixels with its own scale: 1920 by 1080 units at scale 2 give
// 3840 by 2160. A monitor without a model name is named by its index, such as "monitor-0".
Monitor monitor_of(GdkMonitor* monitor, int index) {
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  const char* model = gdk_monitor_get_model(monitor);
  Monitor out;
  out.name = model != nullptr && *model != '\0' ? std::string(model) : fmt::format("monitor-{}", index);
  out.size = Size{static_cast<std::uint32_t>(std::max(0, area.width * scale)),
                  static_cast<std::uint32_t>(std::max(0, area.height * scale))};
  out.position = Position{area.x * scale, area.y * scale};
  out.scale_factor = static_cast<double>(scale);
  // On X11 the window manager's panels and docks, as it publishes them.
  GdkRectangle work{};
  gdk_monitor_get_workarea(monitor, &work);
  // The work area is filled in only when it is not empty and differs from the whole monitor. With
  // a 30 unit panel on top of a 1920 by 1080 monitor at the origin, it starts at y = 30 and is
  // 1050 high; without panels it is left unset.
  if (work.width > 0 && work.height > 0 &&
      (work.x != area.x || work.y != area.y || work.width != area.width || work.height != area.height)) {
    out.work_area =
        Area{Position{work.x * scale, work.y * scale},
             Size{static_cast<std::uint32_t>(work.width * scale), static_cast<std::uint32_t>(work.height * scale)}};
  }
  return out;
}

// Finds the index by comparing pointers. A monitor that is not in the display's list gets 0, which
// affects nothing but the fallback name in monitor_of().
int monitor_index(GdkDisplay* display, GdkMonitor* monitor) {
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    if (gdk_display_get_monitor(display, i) == monitor) return i;
  }
  return 0;
}

}  // namespace

// Tries the monitor under the window, then the primary one, then the first in the list. A window
// not yet realized has no GdkWindow and starts at the second step. With no monitor at all the
// result is an empty optional, not an error.
Result<std::optional<Monitor>> GtkWindowImpl::current_monitor() const {
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkMonitor* monitor = nullptr;
  if (GdkWindow* gdk = gtk_widget_get_window(window_)) monitor = gdk_display_get_monitor_at_window(display, gdk);
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return std::optional<Monitor>();
  return std::optional<Monitor>(monitor_of(monitor, monitor_index(display, monitor)));
}

Result<std::optional<Monitor>> GtkWindowImpl::primary_monitor() const {
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // A display need not have a primary monitor, so an empty optional is a normal answer.
  if (monitor == nullptr) return std::optional<Monitor>();
  return std::optional<Monitor>(monitor_of(monitor, monitor_index(display, monitor)));
}

Result<std::vector<Monitor>> GtkWindowImpl::available_monitors() const {
  GdkDisplay* display = gtk_widget_get_display(window_);
  std::vector<Monitor> out;
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    if (GdkMonitor* monitor = gdk_display_get_monitor(display, i)) out.push_back(monitor_of(monitor, i));
  }
  return out;
}

Result<Position> GtkWindowImpl::cursor_position() const {
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return std::unexpected(std::string("no pointer on this display"));
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  const int scale = std::max(1, gtk_widget_get_scale_factor(window_));
  // The device reports GTK's units for the whole screen, not relative to the window; the window's
  // scale turns them into pixels.
  return Position{x * scale, y * scale};
}

gboolean GtkWindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  // The user's close asks the app first, exactly like `close()`.
  auto* self = static_cast<GtkWindowImpl*>(data);
  (void)self->close();
  // TRUE stops GTK's default handler, which would destroy the widget even when the app prevented
  // the close. If the close goes ahead, destroy() has already done the work.
  return TRUE;
}

// One event can carry a new size, a new position, both or neither, so each is compared with the
// last one reported. A repeated event with the same values fires nothing.
gboolean GtkWindowImpl::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  int width = 0;
  int height = 0;
  gtk_window_get_size(GTK_WINDOW(self->window_), &width, &height);
  const Size size = self->physical_size(width, height);
  // Worked out before the first fire(), while the window is certain to exist and its scale can be
  // read.
  const Position position = self->physical_position(event->x, event->y);
  if (size != self->last_size_) {
    // Stored before firing, so that a nested configure event with the same size is not reported
    // again.
    self->last_size_ = size;
    self->fire(WindowEvent::Resized{size});
  }
  // The Resized handler may have destroyed the window; no Moved event follows then.
  if (self->window_ != nullptr && position != self->last_position_) {
    self->last_position_ = position;
    self->fire(WindowEvent::Moved{position});
  }
  // FALSE lets GTK's own handling of the event go on, which it needs for its layout.
  return FALSE;
}

gboolean GtkWindowImpl::on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  constexpr auto kWatched = static_cast<GdkWindowState>(GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_MAXIMIZED |
                                                       GDK_WINDOW_STATE_FULLSCREEN);
  self->minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  self->fullscreen_ = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  // GDK also sends this event for other changes, such as focus or tiling. Those still refresh the
  // two flags, but only the three watched states are reported, after the flags are up to date.
  if ((event->changed_mask & kWatched) != 0) self->fire(WindowEvent::StateChanged{});
  return FALSE;
}

gboolean GtkWindowImpl::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  // Reports changes only: a second focus-in without a focus-out between them is dropped.
  if (!self->focused_) {
    self->focused_ = true;
    self->fire(WindowEvent::Focused{true});
  }
  return FALSE;
}

gboolean GtkWindowImpl::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  if (self->focused_) {
    self->focused_ = false;
    self->fire(WindowEvent::Focused{false});
  }
  return FALSE;
}

void GtkWindowImpl::on_scale(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  const int scale = gtk_widget_get_scale_factor(self->window_);
  if (scale == self->last_scale_) return;
  self->last_scale_ = scale;
  // The size sent along is the last one recorded, not one measured at the new scale. A size that
  // changes with the scale follows from on_configure().
  self->fire(WindowEvent::ScaleChanged{static_cast<double>(scale), self->last_size_});
}

namespace {
GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }
}  // namespace

// Needs webview_ and connects with `this` as data, which destroy_widgets() uses to find and remove
// these handlers.
void GtkWindowImpl::take_file_drops() {
  // WebKit's own handlers run after these: a drag this window takes is
  // stopped here, any other drag (text or a link dragged inside the page)
  // still reaches the page as usual.
  GtkWidget* view = GTK_WIDGET(webview_->view());
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), this);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), this);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), this);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data), this);
}

Position GtkWindowImpl::drag_position(int x, int y) const {
  const int scale = window_ != nullptr ? gtk_widget_get_scale_factor(window_) : 1;
  return {x * scale, y * scale};
}

// Decides whether a drag belongs to the window or the page. The type offered is all that is known
// at this point, so a link that comes as a URI list is taken too; on_drag_data() then finds no
// local path in it.
bool GtkWindowImpl::takes_drag(GtkWidget* widget, GdkDragContext* context) const {
  if (gtk_drag_get_source_widget(context) == widget) return false;  // the page's own drag
  for (GList* target = gdk_drag_context_list_targets(context); target != nullptr; target = target->next) {
    // Atoms are interned, so equal names have equal pointers.
    if (GDK_POINTER_TO_ATOM(target->data) == uri_list_atom()) return true;
  }
  return false;
}

// The first motion asks for the paths, and the answer comes later in on_drag_data(). Motions until
// then only update the position, which DragEntered will carry; after it, each one fires DragMoved.
gboolean GtkWindowImpl::on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                                       gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  if (!self->takes_drag(widget, context)) return FALSE;
  // The drag is over the view again, so a leave still waiting in the idle queue must not be
  // reported.
  self->drag_.leave_pending = false;
  self->drag_.position = self->drag_position(x, y);
  if (!self->drag_.asked) {
    self->drag_.asked = true;
    gtk_drag_get_data(widget, context, uri_list_atom(), time);
  } else if (self->drag_.entered) {
    self->fire(WindowEvent::DragMoved{self->drag_.position});
  }
  // The drag's source waits for an answer to every motion, and a copy is what the window offers.
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

gboolean GtkWindowImpl::on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                                     gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  if (!self->takes_drag(widget, context)) return FALSE;
  // Cancels the leave GTK sent just ahead of this drop; on_drag_left() then finds nothing to
  // report and keeps drag_ for the data still to come.
  self->drag_.leave_pending = false;
  // Tells on_drag_data() that the next data is for the drop and not for the first motion.
  self->drag_.dropping = true;
  self->drag_.position = self->drag_position(x, y);
  gtk_drag_get_data(widget, context, uri_list_atom(), time);
  return TRUE;
}

void GtkWindowImpl::on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  // This window never took the drag, so the signal goes on to WebKit.
  if (!self->drag_.asked) return;
  // The signal has no return value to stop it with, unlike "drag-motion" and "drag-drop", so the
  // emission is stopped by name.
  g_signal_stop_emission_by_name(widget, "drag-leave");
  if (self->drag_.leave_pending) return;
  self->drag_.leave_pending = true;
  // Puts off the decision until the drop, if there is one, has been handled. The default priority
  // keeps it from waiting behind the work that a plain idle call yields to.
  self->leave_source_ = g_idle_add_full(G_PRIORITY_DEFAULT, on_drag_left, self, nullptr);
}

gboolean GtkWindowImpl::on_drag_left(gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  // The source ends with this call; a stale id would have destroy_widgets() remove a source that
  // no longer exists.
  self->leave_source_ = 0;
  if (!self->drag_.leave_pending || self->drag_.dropping) return G_SOURCE_REMOVE;
  const bool entered = self->drag_.entered;
  // Reset before firing, so that the next drag starts afresh whatever the handler does. DragLeft
  // is sent only if DragEntered was.
  self->drag_ = {};
  if (entered) self->fire(WindowEvent::DragLeft{});
  return G_SOURCE_REMOVE;
}

// Serves both requests: the one from the first motion leads to DragEntered, the one from the drop
// ends the drag.
void GtkWindowImpl::on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection,
                                 guint, guint time, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  if (!self->drag_.asked || gtk_selection_data_get_target(selection) != uri_list_atom()) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  // Only local files count; a link dragged in from a browser carries none.
  std::vector<std::string> paths;
  if (gchar** uris = gtk_selection_data_get_uris(selection)) {
    for (gchar** uri = uris; *uri != nullptr; ++uri) {
      // Yields null for a URI that is not a local file and decodes escapes in one that is: a list
      // with a web link and a file named "my%20notes.txt" gives one path, ending in "my
      // notes.txt".
      if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
        paths.emplace_back(path);
        g_free(path);
      }
    }
    g_strfreev(uris);
  }
  if (!self->drag_.dropping) {
    if (!self->drag_.entered) {
      self->drag_.entered = true;
      self->fire(WindowEvent::DragEntered{std::move(paths), self->drag_.position});
    }
    return;
  }
  const bool taken = !paths.empty();
  const bool entered = self->drag_.entered;
  const Position position = self->drag_.position;
  // The values needed below were copied out first, as this clears them.
  self->drag_ = {};
  // Ends the drag for its source, which is told whether files were taken. The FALSE after it says
  // that the source must not delete them, as this is a copy.
  gtk_drag_finish(context, taken ? TRUE : FALSE, FALSE, time);
  if (taken) {
    self->fire(WindowEvent::FilesDropped{std::move(paths), position});
  } else if (entered) {
    self->fire(WindowEvent::DragLeft{});
  }
}

// A snapshot of the window as JSON, null once it is destroyed. Most values are read from GTK; the
// size limits, always-on-top and the shadow come from the fields that the setters keep.
Json GtkWindowImpl::inspect() const {
  if (window_ == nullptr) return nullptr;
  GtkWindow* window = GTK_WINDOW(window_);
  // Both getters give a value on every path, so they can be dereferenced without a check.
  const Size size = *inner_size();
  const Position position = *outer_position();
  GdkVisual* visual = gtk_widget_get_visual(window_);
  GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_));
  Json min = nullptr;
  if (min_size_) min = {{"width", min_size_->width}, {"height", min_size_->height}};
  Json max = nullptr;
  if (max_size_) max = {{"width", max_size_->width}, {"height", max_size_->height}};
  return {
      {"title", gtk_window_get_title(window) != nullptr ? gtk_window_get_title(window) : ""},
      {"visible", gtk_widget_get_visible(window_) != FALSE},
      {"size", {{"width", size.width}, {"height", size.height}}},
      {"min_size", min},
      {"max_size", max},
      {"position", {{"x", position.x}, {"y", position.y}}},
      {"decorated", gtk_window_get_decorated(window) != FALSE},
      {"resizable", gtk_window_get_resizable(window) != FALSE},
      {"rgba_visual", rgba != nullptr && visual == rgba},
      {"always_on_top", always_on_top_},
      {"skip_taskbar", gtk_window_get_skip_taskbar_hint(window) != FALSE},
      {"shadow", shadow_},
      {"url", webview_ ? webview_->url() : std::string()},
  };
}

}  // namespace melvra::fw::gtk

// A GTK top-level window holding one web view: the window operations, the
// events GTK reports for it and the drags of files onto its page. Main
// thread only.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/api/backend.h"
#include "framework/gtk/gtk_engine.h"
#include "framework/gtk/gtk_webview.h"

namespace melvra::fw::gtk {

class GtkWindowImpl final : public engine::WindowImpl {
 public:
  GtkWindowImpl(GtkBackend::Impl& backend, const WindowDeclaration& declaration);
  ~GtkWindowImpl() override { teardown(); }

  const std::string& label() const override { return label_; }
  bool destroyed() const override { return window_ == nullptr; }
  Result<> show() override;
  Result<> hide() override;
  Result<> close() override;
  Result<> destroy() override;
  Result<> set_focus() override;
  Result<> minimize() override;
  Result<> unminimize() override;
  Result<> maximize() override;
  Result<> unmaximize() override;
  Result<> toggle_maximize() override;
  Result<> set_fullscreen(bool on) override;
  Result<> set_always_on_top(bool on) override;
  Result<> set_skip_taskbar(bool skip) override;
  Result<> set_shadow(bool on) override;
  Result<> set_size(Size size) override;
  Result<> set_min_size(std::optional<Size> size) override;
  Result<> set_position(Position position) override;
  Result<> start_dragging() override;
  Result<bool> is_visible() const override;
  Result<bool> is_minimized() const override;
  Result<bool> is_maximized() const override;
  Result<bool> is_fullscreen() const override;
  Result<bool> is_focused() const override;
  Result<Size> inner_size() const override;
  Result<Size> outer_size() const override;
  Result<Position> inner_position() const override;
  Result<Position> outer_position() const override;
  Result<double> scale_factor() const override;
  Result<bool> is_always_on_top() const override { return always_on_top_; }
  Result<std::string> title() const override;
  Result<std::optional<Theme>> theme() const override;
  Result<> set_effects(Json effects) override;
  Result<Json> effects() const override { return effects_; }
  Result<std::optional<Monitor>> current_monitor() const override;
  Result<std::optional<Monitor>> primary_monitor() const override;
  Result<std::vector<Monitor>> available_monitors() const override;
  Result<Position> cursor_position() const override;
  void on_event(WindowEventHandler handler) override { handlers_.push_back(std::move(handler)); }
  std::shared_ptr<engine::WebviewImpl> webview() const override { return webview_; }

  std::shared_ptr<GtkWebviewImpl> gtk_webview() const { return webview_; }
  GtkWidget* widget() const { return window_; }
  Json inspect() const;
  // Destroys the widgets without events and drops the handlers, when the
  // app ends.
  void teardown();

 private:
  void destroy_widgets();
  void fire(WindowEvent::Kind kind);
  void apply_min_size();
  // The app's icon, in every size it has, as the desktop shows the window.
  void set_app_icon(const AppHandle& app);
  // GTK's units times the window's scale factor.
  Size physical_size(int width, int height) const {
    const int scale = window_ != nullptr ? std::max(1, gtk_widget_get_scale_factor(window_)) : 1;
    return Size{static_cast<std::uint32_t>(width * scale), static_cast<std::uint32_t>(height * scale)};
  }
  Position physical_position(int x, int y) const {
    const int scale = window_ != nullptr ? std::max(1, gtk_widget_get_scale_factor(window_)) : 1;
    return Position{x * scale, y * scale};
  }
  // A window that cannot be resized takes its size from its content's
  // request, not from the default size, so the web view asks for it.
  void fix_size(Size size) {
    if (!resizable_ && webview_) {
      gtk_widget_set_size_request(GTK_WIDGET(webview_->view()), static_cast<int>(size.width),
                                  static_cast<int>(size.height));
    }
  }
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self);
  static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static void on_scale(GObject*, GParamSpec*, gpointer self);
  void take_file_drops();
  Position drag_position(int x, int y) const;
  bool takes_drag(GtkWidget* widget, GdkDragContext* context) const;
  static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer self);
  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer self);
  static void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint time, gpointer self);
  static void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint x, gint y, GtkSelectionData* data,
                           guint info, guint time, gpointer self);
  static gboolean on_drag_left(gpointer self);

  // A drag of files from outside, taken from the web view. GTK sends
  // "leave" just before "drop", so a leave is reported only when no drop
  // follows in the same turn of the loop.
  struct FileDrag {
    bool asked = false;     // the paths were asked for on the first motion
    bool entered = false;   // the paths arrived and "enter" was reported
    bool dropping = false;  // dropped: the paths were asked for again
    bool leave_pending = false;
    Position position;
  };
  guint leave_source_ = 0;
  FileDrag drag_;

  GtkBackend::Impl& backend_;
  std::string label_;
  GtkWidget* window_ = nullptr;
  std::shared_ptr<GtkWebviewImpl> webview_;
  std::vector<WindowEventHandler> handlers_;
  std::optional<Size> min_size_;
  std::optional<Size> max_size_;
  bool always_on_top_ = false;
  std::optional<Theme> theme_;
  Json effects_ = nullptr;
  bool resizable_ = true;
  bool shadow_ = true;
  bool minimized_ = false;
  bool fullscreen_ = false;
  bool focused_ = false;
  Size last_size_;
  Position last_position_;
  int last_scale_ = 1;
};


}  // namespace melvra::fw::gtk

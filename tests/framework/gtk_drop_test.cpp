// Files dragged onto a real window: a second GTK window offers two local
// paths as a drag source, and XTest moves the pointer the way a person would
// (press on the source, into the web view, out again, back in, release).
// The test runs on an X server of its own.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "framework/api/app.h"
#include "framework/api/app_core.h"
#include "framework/gtk/gtk_backend.h"
#include "framework/run_within.h"
#include "framework/private_display.h"
#include "support/temp_home.h"

// Xlib's macros (None, True, Status ...) clash with names above: last.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/extensions/XTest.h>

namespace melvra::fw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The page reports every drag event it hears, then "done" after a drop.
constexpr std::string_view kPage = R"html(<!doctype html><html><body style="margin:0;width:100vw;height:100vh">
<script type="module">
  const host = window.__MELVRA_HOST__;
  const heard = [];
  for (const name of ["enter", "over", "drop", "leave"]) {
    await host.listen("melvra://drag-" + name, (e) => {
      heard.push({ name, payload: e.payload });
      if (name === "drop") host.invoke("report", { kind: "done", value: heard });
    });
  }
  host.invoke("report", { kind: "ready", value: null });
</script></body></html>)html";

// A small window at the top left whose whole area is a drag source of the
// given paths as text/uri-list.
class DragSource {
 public:
  explicit DragSource(std::vector<std::string> uris) : uris_(std::move(uris)) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 120, 120);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(window_), box);
    GtkTargetEntry entry{const_cast<gchar*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &entry, 1, GDK_ACTION_COPY);
    g_signal_connect(box, "drag-data-get", G_CALLBACK(on_get), this);
    gtk_window_move(GTK_WINDOW(window_), 0, 0);
    gtk_widget_show_all(window_);
  }
  ~DragSource() { gtk_widget_destroy(window_); }

 private:
  static void on_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer self) {
    const auto& uris = static_cast<DragSource*>(self)->uris_;
    std::vector<gchar*> list;
    for (const auto& uri : uris) list.push_back(const_cast<gchar*>(uri.c_str()));
    list.push_back(nullptr);
    gtk_selection_data_set_uris(data, list.data());
  }

  std::vector<std::string> uris_;
  GtkWidget* window_ = nullptr;
};

// Pointer steps for XTest, played one every 40 ms from the GLib loop.
struct Step {
  enum Kind { move, press, release } kind;
  int x = 0;
  int y = 0;
};

class PointerScript {
 public:
  explicit PointerScript(std::vector<Step> steps) : steps_(std::move(steps)) {
    source_ = g_timeout_add(40, on_tick, this);
  }
  ~PointerScript() {
    if (source_ != 0) g_source_remove(source_);
  }

 private:
  static gboolean on_tick(gpointer data) {
    auto* self = static_cast<PointerScript*>(data);
    Display* display = gdk_x11_get_default_xdisplay();
    if (self->next_ == self->steps_.size()) {
      self->source_ = 0;
      return G_SOURCE_REMOVE;
    }
    const Step& step = self->steps_[self->next_++];
    if (step.kind == Step::move) XTestFakeMotionEvent(display, -1, step.x, step.y, 0);
    else XTestFakeButtonEvent(display, 1, step.kind == Step::press ? True : False, 0);
    XFlush(display);
    return G_SOURCE_CONTINUE;
  }

  std::vector<Step> steps_;
  std::size_t next_ = 0;
  guint source_ = 0;
};

// A straight path in `count` moves, so each motion is seen.
void glide(std::vector<Step>& steps, int x0, int y0, int x1, int y1, int count) {
  for (int i = 1; i <= count; ++i) steps.push_back({Step::move, x0 + (x1 - x0) * i / count, y0 + (y1 - y0) * i / count});
}

TEST(GtkFileDrops, AreTakenFromTheWebViewAndReportedToItsPageInOrder) {
  ::setenv("NO_AT_BRIDGE", "1", 1);
  const test::PrivateDisplay display;
  ASSERT_EQ(display.error(), "");
  test::TempHome home;
  const fs::path file = home.path() / "Music" / "song one.mp3";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "ID3";
  const fs::path folder = home.path() / "Music";

  gtk::Options options;
  options.data_directory = home.path() / "webview-data";
  options.cache_directory = home.path() / "webview-cache";
  options.assets = [](std::string_view path) -> std::optional<gtk::AppAsset> {
    if (path != "/index.html") return std::nullopt;
    return gtk::AppAsset{Bytes(kPage.begin(), kPage.end()), "text/html"};
  };
  auto backend = gtk::GtkBackend::create(options);
  ASSERT_TRUE(backend) << backend.error();

  Context context;
  context.identifier = "test.gtk.drops";
  WindowDeclaration main;
  main.label = "main";
  main.url = "index.html";
  main.size = {400, 300};
  context.windows = {main};
  context.app_commands = {"report"};

  std::vector<std::string> native;
  Json heard;
  std::unique_ptr<DragSource> source;
  std::unique_ptr<PointerScript> pointer;
  Builder builder;
  builder.invoke_handler([&](const AppHandle& app, Invoke invoke) {
    const Json& args = *invoke.args();
    invoke.resolver.resolve(nullptr);
    if (args["kind"] == "done") {
      heard = args["value"];
      app.exit(0);
    } else if (args["kind"] == "ready") {
      const auto origin = app.window("main")->inner_position();
      EXPECT_TRUE(origin) << origin.error();
      const int x = origin->x + 200;
      const int y = origin->y + 150;
      std::vector<Step> steps{{Step::move, 60, 60}, {Step::press}};
      glide(steps, 60, 60, x, y, 12);
      glide(steps, x, y, 60, 60, 8);  // out again: a leave
      glide(steps, 60, 60, x, y, 8);
      glide(steps, x, y, x + 10, y + 10, 4);
      steps.push_back({Step::release});
      pointer = std::make_unique<PointerScript>(std::move(steps));
    }
    return true;
  });
  builder.setup([&](const AppHandle& app) -> Result<> {
    EXPECT_TRUE(app.window("main")->set_position({300, 200}));
    gchar* file_uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    gchar* folder_uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
    source = std::make_unique<DragSource>(std::vector<std::string>{file_uri, folder_uri, "https://example.com/not-a-file"});
    g_free(file_uri);
    g_free(folder_uri);
    app.window("main")->on_event([&](const WindowEvent& event) {
      if (const auto* e = std::get_if<WindowEvent::DragEntered>(&event.kind)) native.push_back(fmt::format("enter {}", e->paths.size()));
      if (std::holds_alternative<WindowEvent::DragMoved>(event.kind)) {
        if (native.empty() || native.back() != "over") native.push_back("over");
      }
      if (std::holds_alternative<WindowEvent::DragLeft>(event.kind)) native.push_back("leave");
      if (const auto* e = std::get_if<WindowEvent::FilesDropped>(&event.kind)) native.push_back(fmt::format("drop {}", e->paths.size()));
    });
    return {};
  });
  auto app = builder.build(std::move(context), *backend);
  ASSERT_TRUE(app) << app.error();

  const int code = test::run_within(*app, 60s);
  pointer.reset();
  source.reset();

  ASSERT_EQ(code, 0) << "no drop reached the page; native events: " << fmt::format("{}", fmt::join(native, ", "));
  EXPECT_EQ(native, (std::vector<std::string>{"enter 2", "over", "leave", "enter 2", "over", "drop 2"}));

  // The page heard the same, with the paths decoded and the link left out.
  std::vector<std::string> names;
  for (const auto& entry : heard) {
    const std::string name = entry["name"];
    if (name != "over" || names.empty() || names.back() != "over") names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"enter", "over", "leave", "enter", "over", "drop"}));
  const Json& drop = heard.back()["payload"];
  EXPECT_EQ(drop["paths"], (Json{file.string(), folder.string()}));
  // The release point, relative to the web view, in physical pixels.
  EXPECT_EQ(drop["position"], (Json{{"x", 210}, {"y", 160}}));
  EXPECT_TRUE(heard.front()["payload"]["position"].is_object());
}

}  // namespace
}  // namespace melvra::fw

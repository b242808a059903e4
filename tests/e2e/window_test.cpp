// The main window as the user handles it: minimise, maximise, full screen,
// focus and close, with the events the pages hear and the close-to-tray rule.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include "support/drive.h"

namespace melvra {
namespace {

using test::Drive;
using test::Json;

Json configuration(bool to_tray, int maximized_scale, int default_scale) {
  return {{"window", {{"minimizetotray", to_tray}, {"autolaunch", false}, {"maximized_scale", maximized_scale},
                      {"default_scale", default_scale}}},
          {"overlay", {{"mode", "island"}, {"position", "top-right"}, {"opacity", 0.9}}},
          {"routing", {{"platforms", Json::object()}, {"proxy", {{"stream_delivery", "proxy"}, {"proxy_mode", "none"}}}}},
          {"language", "en"},
          {"discord", false}};
}

// The window and zoom events heard since the last call, as short texts.
class Heard {
 public:
  explicit Heard(Drive& drive) : drive_(drive) {}
  std::vector<std::string> next() {
    // An invoke is answered after what the loop had queued before it: the
    // events of the last action are in by then.
    drive_.invoke("get_app_version");
    std::vector<std::string> out;
    const auto events = drive_.events();
    for (std::size_t i = seen_; i < events.size(); ++i) {
      const Json& e = events[i];
      if (e["event"] == "set-zoom-factor") out.push_back("zoom " + e["payload"].dump());
      if (e["event"] == "window-state-changed") {
        out.push_back(std::string("state ") + (e["payload"]["isMaximized"] ? "M" : "-") +
                      (e["payload"]["isFullscreen"] ? "F" : "-") + (e["payload"]["isMinimized"] ? "m" : "-"));
      }
    }
    seen_ = events.size();
    return out;
  }

 private:
  Drive& drive_;
  std::size_t seen_ = 0;
};

using Texts = std::vector<std::string>;

TEST(MainWindow, StateChangesReachThePagesWithTheZoomToUse) {
  Drive drive;
  drive.wait_ready();
  ASSERT_EQ(drive.invoke("configure_runtime", {{"configuration", configuration(true, 150, 80)}})["ok"], nullptr);
  Heard heard(drive);
  heard.next();

  drive.user("focus", {{"window", "main"}, {"focused", false}});
  drive.user("focus", {{"window", "main"}, {"focused", true}});
  EXPECT_EQ(heard.next(), (Texts{"zoom 0.8"})) << "the first focus announces the default zoom";
  drive.user("focus", {{"window", "main"}, {"focused", false}});
  drive.user("focus", {{"window", "main"}, {"focused", true}});
  EXPECT_EQ(heard.next(), Texts{}) << "only the first focus does";

  drive.user("minimize", {{"window", "main"}});
  EXPECT_EQ(heard.next(), (Texts{"state --m"}));
  drive.user("restore", {{"window", "main"}});
  EXPECT_EQ(heard.next(), (Texts{"state ---"}));

  drive.user("maximize", {{"window", "main"}});
  EXPECT_EQ(heard.next(), (Texts{"zoom 1.5", "state M--"}));
  drive.user("fullscreen", {{"window", "main"}, {"on", true}});
  EXPECT_EQ(heard.next(), (Texts{"zoom 1.5", "state MF-"}));
  drive.user("fullscreen", {{"window", "main"}, {"on", false}});
  drive.user("unmaximize", {{"window", "main"}});
  const Texts back = heard.next();
  ASSERT_FALSE(back.empty());
  EXPECT_EQ(back.back(), "state ---");
  EXPECT_EQ(back[back.size() - 2], "zoom 0.8");

  drive.user("resize", {{"window", "main"}, {"w", 1000}, {"h", 700}});
  EXPECT_EQ(heard.next(), Texts{}) << "a resize that changes no state says nothing";
}

// A new zoom reaches the page when the page sends it, if it is the one the
// window's state calls for; the other waits for the next change of state.
TEST(MainWindow, AZoomChangeReachesThePageAtOnce) {
  Drive drive;
  drive.wait_ready();
  Heard heard(drive);
  const auto configure = [&](int maximized_scale, int default_scale) {
    ASSERT_EQ(drive.invoke("configure_runtime",
                           {{"configuration", configuration(true, maximized_scale, default_scale)}})["ok"],
              nullptr);
  };
  configure(100, 100);
  EXPECT_EQ(heard.next(), Texts{}) << "the factors were 1 already";
  configure(150, 125);
  EXPECT_EQ(heard.next(), (Texts{"zoom 1.25"}));
  configure(150, 125);
  EXPECT_EQ(heard.next(), Texts{}) << "nothing changed";

  drive.user("maximize", {{"window", "main"}});
  EXPECT_EQ(heard.next(), (Texts{"zoom 1.5", "state M--"}));
  configure(200, 125);
  EXPECT_EQ(heard.next(), (Texts{"zoom 2.0"}));
  configure(200, 90);
  EXPECT_EQ(heard.next(), Texts{}) << "the default zoom is not the one in use";
  drive.user("unmaximize", {{"window", "main"}});
  EXPECT_EQ(heard.next(), (Texts{"zoom 0.9", "state ---"}));
}

TEST(MainWindow, CloseHidesToTheTrayOrEndsTheProgram) {
  Drive drive;
  drive.wait_ready();
  Heard heard(drive);
  heard.next();
  // Before any configuration the window goes to the tray.
  drive.user("close", {{"window", "main"}});
  EXPECT_EQ(heard.next(), (Texts{"state --m"}));
  EXPECT_EQ(drive.inspect("windows")["main"]["visible"], false);

  ASSERT_EQ(drive.invoke("configure_runtime", {{"configuration", configuration(false, 100, 100)}})["ok"], nullptr);
  drive.user("close", {{"window", "main"}});
  EXPECT_EQ(drive.wait_exit(), 0);
}

// The page's "start with the system" puts the program in the session's
// start-up entries and takes it out again.
TEST(MainWindow, StartWithTheSystemWritesAndRemovesTheAutostartEntry) {
  Drive drive;
  drive.wait_ready();
  const auto entry = drive.home() / ".config/autostart/" MELVRA_APP_IDENTIFIER ".desktop";
  auto config = configuration(true, 100, 100);
  config["window"]["autolaunch"] = true;
  ASSERT_EQ(drive.invoke("configure_runtime", {{"configuration", config}})["ok"], nullptr);
  const std::string text = test::read_file(entry);
  EXPECT_NE(text.find("\nExec=\"" + std::filesystem::read_symlink(fmt::format("/proc/{}/exe", drive.pid())).string() +
                      "\"\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nIcon=" MELVRA_APP_IDENTIFIER "\n"), std::string::npos) << text;

  config["window"]["autolaunch"] = false;
  ASSERT_EQ(drive.invoke("configure_runtime", {{"configuration", config}})["ok"], nullptr);
  EXPECT_FALSE(std::filesystem::exists(entry));
}

// The raw output line of the first event named `name` after line `from` that
// holds `needle`; empty when there is none.
std::string raw_event_line(const Drive& drive, std::size_t from, const std::string& name, const std::string& needle) {
  const auto lines = drive.raw_lines();
  for (std::size_t i = from; i < lines.size(); ++i) {
    const bool named = lines[i].find("\"event\":\"" + name + "\"") != std::string::npos;
    if (named && lines[i].find(needle) != std::string::npos) {
      return lines[i];
    }
  }
  return {};
}

TEST(MainWindow, StateAndOverlayRecordsReachThePagesInFieldOrder) {
  Drive drive;
  drive.wait_ready();
  Json settings = configuration(true, 100, 100);
  ASSERT_EQ(drive.invoke("configure_runtime", {{"configuration", settings}})["ok"], nullptr);
  drive.user("minimize", {{"window", "main"}});
  drive.invoke("get_app_version");  // answered after the events the minimise queued
  EXPECT_NE(raw_event_line(drive, 0, "window-state-changed",
                           R"("payload":{"isMaximized":false,"isFullscreen":false,"isMinimized":true})"),
            "");
  ASSERT_EQ(drive.invoke("overlay", {{"action", "show"}})["ok"], (Json{{"success", true}, {"active", true}}));
  EXPECT_NE(raw_event_line(drive, 0, "overlay-state-changed", R"("payload":{"mode":"island","active":true})"), "");

  settings["overlay"]["mode"] = "fullscreen";
  ASSERT_EQ(drive.invoke("configure_runtime", {{"configuration", settings}})["ok"], nullptr);
  const std::size_t before = drive.raw_lines().size();
  ASSERT_EQ(drive.invoke("overlay", {{"action", "toggle"}})["ok"], (Json{{"success", true}, {"active", true}}));
  EXPECT_NE(raw_event_line(drive, before, "overlay-state-changed",
                           R"("payload":{"mode":"fullscreen","active":true,"pinned":true})"),
            "");
}

Json main_geometry(Drive& drive) {
  const Json main = drive.inspect("windows")["main"];
  return {{"size", main["size"]}, {"position", main["position"]}, {"maximized", main["maximized"]}};
}

Json geometry(unsigned w, unsigned h, int x, int y, bool maximized) {
  return {{"size", {{"width", w}, {"height", h}}}, {"position", {{"x", x}, {"y", y}}}, {"maximized", maximized}};
}

TEST(WindowState, KeptFromOneStartToTheNext) {
  test::TempHome home;
  const auto file = home.path() / ".config" / "com.melvra.app" / "window-state.json";
  Json declared;
  {
    Drive drive({.home = &home});
    drive.wait_ready();
    declared = main_geometry(drive);
    drive.user("resize", {{"window", "main"}, {"w", 1000}, {"h", 700}});
    drive.user("move", {{"window", "main"}, {"x", 100}, {"y", 50}});
    drive.user("close", {{"window", "main"}});  // to the tray: saved before it hides
    EXPECT_TRUE(std::filesystem::exists(file));
    // Nothing of the write is left beside the file.
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path()))
      EXPECT_FALSE(entry.path().filename().string().starts_with(".window-state.json.")) << entry.path();
  }
  {
    Drive drive({.home = &home});
    drive.wait_ready();
    EXPECT_EQ(main_geometry(drive), geometry(1000, 700, 100, 50, false));
    // Maximised through the page's button, saved by the page.
    ASSERT_EQ(drive.invoke("window", {{"action", "toggle_maximize"}})["ok"], (Json{{"success", true}}));
    ASSERT_EQ(drive.invoke("window", {{"action", "save_state"}})["ok"], (Json{{"success", true}}));
  }
  {
    Drive drive({.home = &home});
    drive.wait_ready();
    EXPECT_EQ(main_geometry(drive), geometry(1000, 700, 100, 50, true));
    drive.user("unmaximize", {{"window", "main"}});
    // A place on a display that is gone: the next start centres the window
    // on the 1920 x 1080 display the model has.
    drive.user("move", {{"window", "main"}, {"x", 5000}, {"y", 40}});
    ASSERT_EQ(drive.invoke("window", {{"action", "save_state"}})["ok"], (Json{{"success", true}}));
  }
  {
    Drive drive({.home = &home});
    drive.wait_ready();
    EXPECT_EQ(main_geometry(drive), geometry(1000, 700, 460, 190, false));
  }
  // A file that cannot be read as the state, or an empty one, leaves the
  // window as declared.
  for (const std::string text : {"{not json", "", R"({"main":{"width":"wide","height":-3,"x":1.5}})"}) {
    test::write_file(file, text);
    Drive drive({.home = &home});
    drive.wait_ready();
    EXPECT_EQ(main_geometry(drive), declared) << text;
  }
}

// A save writes a new file of its own and renames it over the state: a link
// lying where a temporary file might go is never written through.
TEST(WindowState, ASaveWritesThroughNoLinkBesideTheFile) {
  test::TempHome home;
  const auto folder = home.path() / ".config" / "com.melvra.app";
  std::filesystem::create_directories(folder);
  const auto elsewhere = home.path() / "elsewhere.txt";
  test::write_file(elsewhere, "not the window state");
  std::filesystem::create_symlink(elsewhere, folder / "window-state.json.tmp");
  {
    Drive drive({.home = &home});
    drive.wait_ready();
    ASSERT_EQ(drive.invoke("window", {{"action", "save_state"}})["ok"], (Json{{"success", true}}));
  }
  EXPECT_EQ(test::read_file(elsewhere), "not the window state");
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(folder / "window-state.json")));
  EXPECT_TRUE(test::read_file(folder / "window-state.json").starts_with("{"));
}

// Only a plain file of a sane size is read as the state: a pipe there would
// hold the start for ever, a link to a device would fill the memory.
TEST(WindowState, AStateThatIsNoPlainFileIsNotRead) {
  test::TempHome home;
  const auto folder = home.path() / ".config" / "com.melvra.app";
  const auto file = folder / "window-state.json";
  std::filesystem::create_directories(folder);
  Json declared;
  {
    Drive drive({.home = &home});
    drive.wait_ready();
    declared = main_geometry(drive);
  }
  const struct {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"pipe", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"link to a device", [&] { std::filesystem::create_symlink("/dev/zero", file); }},
      {"too large", [&] { test::write_file(file, R"({"main":{"width":1000,"height":700}})" + std::string(2 << 20, ' ')); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file);
    c.make();
    Drive drive({.home = &home});
    drive.wait_ready();
    EXPECT_EQ(main_geometry(drive), declared);
  }
}

TEST(DesktopCommands, MiniplayerOverlayAndHotkeysAnswerThePages) {
  Drive drive;
  drive.wait_ready();
  EXPECT_EQ(drive.invoke("window", {{"action", "toggle_miniplayer"}})["ok"], (Json{{"active", true}}));
  const Json miniplayer = drive.inspect("windows")["miniplayer"];
  EXPECT_EQ(miniplayer["visible"], true);
  EXPECT_EQ(miniplayer["min_size"], (Json{{"width", 200}, {"height", 56}}));
  EXPECT_EQ(miniplayer["max_size"], (Json{{"width", 800}, {"height", 800}}));
  EXPECT_EQ(drive.invoke("window", {{"action", "get_state"}})["ok"],
            (Json{{"isMaximized", false}, {"isFullScreen", false}}));
  EXPECT_EQ(drive.invoke("window", {{"action", "Minimize"}})["err"], "Unknown action: Minimize");

  EXPECT_EQ(drive.invoke("overlay", {{"action", "get_state"}})["err"], "Overlay has not received its configuration");
  ASSERT_EQ(drive.invoke("configure_runtime", {{"configuration", configuration(true, 100, 100)}})["ok"], nullptr);
  EXPECT_EQ(drive.invoke("overlay", {{"action", "show"}})["ok"], (Json{{"success", true}, {"active", true}}));
  EXPECT_EQ(drive.inspect("windows")["overlay"]["visible"], true);

  const Json registered = drive.invoke(
      "hotkey", {{"action", {{"action", "register"}, {"accelerator", "CmdOrCtrl+Shift+P"}, {"id", "play-pause"}}}});
  EXPECT_FALSE(registered.contains("err")) << registered.dump();
  EXPECT_EQ(drive.user("shortcut", {{"accelerator", "Ctrl+Shift+P"}})["done"], true);
  const Json action = drive.read_until([](const Json& line) { return line.value("event", "") == "hotkey-action"; });
  EXPECT_EQ(action["payload"], "play-pause");
}

}  // namespace
}  // namespace melvra

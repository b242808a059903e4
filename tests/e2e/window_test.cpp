// The main window as the user handles it: minimise, maximise, full screen,
// focus and close, with the events the pages hear and the close-to-tray rule.
#include <gtest/gtest.h>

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

TEST(DesktopCommands, MiniplayerOverlayAndHotkeysAnswerThePages) {
  Drive drive;
  drive.wait_ready();
  EXPECT_EQ(drive.invoke("window", {{"action", "toggle_miniplayer"}})["ok"], (Json{{"active", true}}));
  EXPECT_EQ(drive.inspect("windows")["miniplayer"]["visible"], true);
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

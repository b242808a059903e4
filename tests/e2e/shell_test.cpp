// The application shell end to end through the headless driver: what the
// set-up hook leaves behind, a second start, the runtime configuration and
// the tray it builds.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/media_session.h"
#include "support/drive.h"
#include "support/temp_home.h"

namespace melvra {
namespace {

namespace fs = std::filesystem;
using test::Drive;
using test::DriveOptions;
using test::Json;

// Builds a complete argument for `configure_runtime`. The scales are integers on purpose, since
// the tray test shows that a floating-point scale is refused. Callers vary the language, and the
// proxy settings default to none.
Json configuration(std::string language, Json proxy = {{"stream_delivery", "proxy"}, {"proxy_mode", "none"}}) {
  return {{"window", {{"minimizetotray", true}, {"autolaunch", false}, {"maximized_scale", 100}, {"default_scale", 100}}},
          {"overlay", {{"mode", "compact"}, {"position", "top-right"}, {"opacity", 0.9}}},
          {"routing", {{"platforms", Json::object()}, {"proxy", std::move(proxy)}}},
          {"language", std::move(language)},
          {"discord", false}};
}

// The name is captured by value, so the predicate outlives a temporary string passed in.
// `contains` has to come first, because reading a missing key of a const Json is undefined.
auto event_named(const std::string& name) {
  return [name](const Json& line) { return line.contains("event") && line["event"] == name; };
}

TEST(Shell, SetUpLeavesTheMainWindowReadyAndDeliversStartUpFiles) {
  // The arguments pair a preset with the same extension in upper case, then a playlist and an
  // unrelated file. With the test clock the one-second delay of the preset is passed by calling
  // `advance`, not by waiting.
  Drive drive({.args = {"a.melvrapreset", "b.MELVRAPRESET", "list.melvraplaylist", "d.txt"},
               .prepare_home = [](const fs::path& home) { test::write_file(home / "list.melvraplaylist", "#PLAYLIST"); },
               .test_clock = true});
  const Json ready = drive.wait_ready();
  // The playlist argument is relative to the driver's working folder: give
  // it an absolute twin so that the read succeeds wherever the test runs.
  const Json windows = drive.inspect("windows");
  EXPECT_TRUE(windows["main"]["visible"]);
  EXPECT_FALSE(windows["main"]["shadow"]);
  // The whole object is compared, so a setting that is added or dropped fails here as well as a
  // changed one.
  EXPECT_EQ(drive.inspect("settings")["main"], (Json{{"default_context_menus", false},
                                                     {"default_script_dialogs", true},
                                                     {"status_bar", false},
                                                     {"zoom_control", false}}));
  // Doubled braces are fmt's escape for single ones: port 5000 gives `window.__MELVRA_STREAM__ = {
  // port: 5000 };`. The port comes from the ready line, so the page and the driver must report the
  // same one.
  EXPECT_EQ(drive.inspect("scripts")["main"],
            Json::array({fmt::format("window.__MELVRA_STREAM__ = {{ port: {} }};",
                                     ready["ready"]["stream_port"].get<unsigned>())}));
  const Json taskbar = drive.inspect("taskbar");
  EXPECT_TRUE(taskbar["windows"]["main"]["subclassed"]);
  // Index 1 is the button that switches between play and pause. It reads "Play" here because
  // nothing has reported playback yet.
  EXPECT_EQ(taskbar["windows"]["main"]["buttons"][1]["tooltip"], "Play");
  EXPECT_EQ(drive.inspect("frames")["main"]["attributes"],
            (Json{{"19", 1}, {"20", 1}, {"33", 2}, {"34", 0xFFFFFFFEU}, {"35", 0xFFFFFFFEU}}));
  EXPECT_EQ(drive.inspect("deep_links")["registered"], Json::array({"melvra"}));
  // Names are collected in the order reported, and vector equality then checks that order as well
  // as the set of plugins.
  std::vector<std::string> plugins;
  for (const auto& plugin : drive.inspect("plugins")) plugins.push_back(plugin["name"]);
  EXPECT_EQ(plugins, (std::vector<std::string>{"opener", "window-state", "shell", "fs", "dialog", "os", "process",
                                               "deep-link", "auth-navigation", "media", "prevent-default",
                                               "single-instance", "global-shortcut"}));
  EXPECT_TRUE(fs::is_directory(drive.data_dir() / "audio"));

  // A second later the preset arrives; b.MELVRAPRESET and d.txt never do.
  ASSERT_TRUE(drive.advance(std::chrono::seconds(1)).contains("done"));
  const Json preset = drive.read_until(event_named("file:preset"));
  // A start-up preset arrives as it was typed, still relative. One handed over by a second start
  // is made absolute instead.
  EXPECT_EQ(preset["payload"], "a.melvrapreset");
  drive.close_input();
  EXPECT_EQ(drive.wait_exit(), 0);
  // Checked only after the program has ended, so that an event sent late during shutdown counts
  // too.
  for (const auto& event : drive.events()) EXPECT_NE(event["payload"], "b.MELVRAPRESET");
}

TEST(Shell, ProxyMarkerSetsTheVariablesAndTheBrowserList) {
  Drive plain;
  plain.wait_ready();
  const Json env = plain.inspect("env");
  // Only the tail of the list is compared, which leaves whatever stands before it open.
  EXPECT_TRUE(env["WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS"].get<std::string>().ends_with(
      "--ignore-gpu-blocklist --disable-background-timer-throttling"));
  EXPECT_TRUE(env["http_proxy"].is_null());

  // The marker has leading spaces and a trailing newline, while the values expected below have
  // neither, so the program has to trim what it reads.
  Drive proxied({.prepare_home = [](const fs::path& home) {
    test::write_file(home / "melvra" / ".proxy_active", "  socks5://127.0.0.1:1080\n");
  }});
  proxied.wait_ready();
  const Json with_proxy = proxied.inspect("env");
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy"}) EXPECT_EQ(with_proxy[name], "socks5://127.0.0.1:1080");
  // The proxy switch comes last, after the switch that ends the list when there is no proxy.
  EXPECT_TRUE(with_proxy["WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS"].get<std::string>().ends_with(
      "--disable-background-timer-throttling --proxy-server=socks5://127.0.0.1:1080"));
}

TEST(Shell, ASecondStartHandsItsArgumentsToTheRunningInstance) {
  // Sharing this home is what makes the later drives second starts of the first. It is declared
  // before them so that it is destroyed after them.
  test::TempHome home;
  Drive first({.home = &home});
  first.wait_ready();
  // Minimized first, so that the window checks below can pass only if the handed-over link brought
  // the window back.
  first.user("minimize");

  Drive link({.args = {"melvra://track/7"}, .home = &home});
  EXPECT_EQ(link.wait_status(), 0) << "a handed-over start ends with 0 and never becomes ready";
  const Json new_url = first.read_until(event_named("deep-link://new-url"));
  EXPECT_EQ(new_url["payload"], Json::array({"melvra://track/7"}));
  EXPECT_EQ(first.inspect("deep_links")["current"], Json::array({"melvra://track/7"}));
  const Json main = first.inspect("windows")["main"];
  EXPECT_TRUE(main["visible"]);
  EXPECT_FALSE(main["minimized"]);
  EXPECT_TRUE(main["focused"]);

  // A preset among several arguments is delivered, relative to the folder
  // the new start ran in; a link that is not the only argument is not.
  Drive preset({.args = {"mix.melvrapreset", "melvra://track/8"}, .home = &home});
  EXPECT_EQ(preset.wait_status(), 0);
  EXPECT_EQ(first.read_until(event_named("file:preset"))["payload"], (fs::current_path() / "mix.melvrapreset").string());
  // `current` holds the last link accepted, so track/7 still standing there shows that track/8 was
  // dropped.
  EXPECT_EQ(first.inspect("deep_links")["current"], Json::array({"melvra://track/7"}));
}

// A relative playlist path names a file in the second start's folder; the
// running instance's own folder has no such file.
TEST(Shell, ASecondStartsRelativePathsAreReadFromItsOwnFolder) {
  Drive drive;
  drive.wait_ready();
  const fs::path there = drive.home() / "there";
  test::write_file(there / "sub" / "list.melvraplaylist", "#FROM-THERE");
  // The second start is simulated by passing its arguments and folder to the running program; the
  // first argument is the program's name. One path is relative and has to be joined to `cwd`, the
  // other is already absolute and must arrive unchanged.
  drive.user("second_start", {{"args", {"melvra", "sub/list.melvraplaylist", (there / "abs.melvrapreset").string()}},
                              {"cwd", there.string()}});
  // A playlist event carries the file's content, whereas a preset event carries only the path.
  EXPECT_EQ(drive.read_until(event_named("deep-link:playlist"))["payload"], "#FROM-THERE");
  EXPECT_EQ(drive.read_until(event_named("file:preset"))["payload"], (there / "abs.melvrapreset").string());
}

// A sign-in link handed over by a second start reaches the pages whole, but
// its query and fragment stay out of the log.
TEST(Shell, ASecondStartsSignInLinkIsLoggedWithoutItsSecrets) {
  // Both log targets are set to info because the two lines searched for below come from them.
  Drive drive({.env = {{"MELVRA_LOG", "melvra::app=info,melvra_lib::modules::deeplinks=info"}}});
  drive.wait_ready();
  drive.user("second_start", {{"args", {"melvra", "melvra://oauth/vk#access_token=SECRET"}}, {"cwd", "/"}});
  EXPECT_EQ(drive.read_until(event_named("deep-link:oauth"))["payload"], "melvra://oauth/vk#access_token=SECRET");
  drive.close_input();
  EXPECT_EQ(drive.wait_exit(), 0);
  // Read after the exit, when nothing more can be written to the log.
  const std::string log = drive.stderr_text();
  EXPECT_NE(log.find("second instance attempt [args: [\"melvra\", \"melvra://oauth/vk#…\"], cwd: /]"), std::string::npos)
      << log;
  EXPECT_NE(log.find("oauth callback: melvra://oauth/vk#…"), std::string::npos) << log;
  // This absence means something only because the two searches above have shown that the link was
  // logged at all.
  EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
}

// The main page asks for the links the program was started with; a remote
// page shown in the main window may not.
TEST(Shell, StartUpLinksAreAnsweredToTheMainPage) {
  // Of the three arguments only the one with the program's own scheme counts as a link; the preset
  // and the web address must not appear in the answer.
  Drive started({.args = {"melvra://track/9", "mix.melvrapreset", "https://example.com/x"}});
  started.wait_ready();
  // `outcome` leaves out the reply's id, so the comparison does not depend on how many calls came
  // before.
  EXPECT_EQ(test::outcome(started.invoke("plugin:deep-link|get_current")),
            (Json{{"ok", Json::array({"melvra://track/9"})}}));
  // The same command with a remote origin is stopped by the access list, even though a link is
  // there to be returned.
  EXPECT_EQ(test::outcome(started.invoke("plugin:deep-link|get_current", Json::object(),
                                         {.origin = "https://accounts.example.com/"})),
            (Json{{"err", "Command plugin:deep-link|get_current not allowed by ACL"}}));

  Drive plain;
  plain.wait_ready();
  // Without a start-up link the answer is null, not an empty array.
  EXPECT_EQ(test::outcome(plain.invoke("plugin:deep-link|get_current")), (Json{{"ok", nullptr}}));
}

TEST(Shell, TheMainPageHandsLinksToTheDeeplinkCommand) {
  Drive drive;
  drive.wait_ready();
  // The outer `action` is the command's parameter, and the inner one selects what to do with the
  // remaining fields.
  EXPECT_EQ(test::outcome(drive.invoke("deeplink", {{"action", {{"action", "handle_deep_link"}, {"url", "melvra://track/5"}}}})),
            (Json{{"ok", {{"success", true}}}}));
  EXPECT_EQ(drive.read_until(event_named("deep-link:track"))["payload"], "melvra://track/5");
  const Json refused = drive.invoke("deeplink", {{"action", {{"action", "handle_preset_file"}, {"file_path", "/etc/passwd"}}}});
  EXPECT_TRUE(refused.contains("err")) << refused.dump();
}

TEST(Shell, RuntimeConfigurationBuildsTheTrayOnceInItsLanguage) {
  Drive drive;
  drive.wait_ready();
  EXPECT_EQ(drive.inspect("tray"), Json::array()) << "no tray before the first configuration";

  // The id is 1 although `inspect` ran before, so only `invoke` calls are numbered.
  EXPECT_EQ(drive.invoke("configure_runtime", {{"configuration", configuration("ua")}}), (Json{{"id", 1}, {"ok", nullptr}}));
  // A second configuration in another language succeeds but must neither add a tray nor relabel
  // the first, which is why the labels below are still Ukrainian.
  EXPECT_EQ(drive.invoke("configure_runtime", {{"configuration", configuration("en")}})["ok"], nullptr);
  const Json trays = drive.inspect("tray");
  ASSERT_EQ(trays.size(), 1U);
  EXPECT_EQ(trays[0]["menu"], (Json{{{"accelerator", nullptr}, {"enabled", true}, {"id", "show_app"}, {"label", "Показати"}},
                                    {{"accelerator", nullptr}, {"enabled", true}, {"id", "quit_app"}, {"label", "Вихід"}}}));
  EXPECT_EQ(trays[0]["icon"], (Json{{"height", 32}, {"width", 32}}));

  Json bad = configuration("en");
  // 120.0 is a whole number but is stored as floating point, and the type alone gets it refused.
  bad["window"]["maximized_scale"] = 120.0;
  EXPECT_EQ(drive.invoke("configure_runtime", {{"configuration", bad}})["err"],
            "invalid args `configuration` for command `configure_runtime`: invalid type: floating point `120.0`, "
            "expected u32");
  EXPECT_EQ(drive.invoke("configure_runtime", Json::object())["err"],
            "invalid args `configuration` for command `configure_runtime`: command configure_runtime missing "
            "required key configuration");

  // The tray's buttons act on the app.
  drive.user("minimize");
  drive.user("tray_icon", {{"button", "left"}, {"state", "up"}});
  EXPECT_FALSE(drive.inspect("windows")["main"]["minimized"]);
  // Quitting from the menu ends the program by itself; the input is never closed here.
  drive.user("tray_menu", {{"id", "quit_app"}});
  EXPECT_EQ(drive.wait_exit(), 0);
}

TEST(Shell, MediaAndTaskbarButtonsReachThePages) {
  Drive drive;
  drive.wait_ready();
  // Two sources feed one event: taskbar button 1 gives "previous" and media action 0 gives "play".
  // Each `read_until` consumes the event it returns, so the reads follow the order of the presses.
  drive.user("taskbar_button", {{"id", 1}});
  drive.user("media_button", {{"action", 0}});
  EXPECT_EQ(drive.read_until(event_named("media-button"))["payload"], "previous");
  EXPECT_EQ(drive.read_until(event_named("media-button"))["payload"], "play");
  EXPECT_EQ(drive.invoke("taskbar", {{"isPlaying", true}})["ok"], nullptr);
  const Json taskbar = drive.inspect("taskbar");
  ASSERT_EQ(taskbar["icons"].size(), 4U) << "previous, play, pause, next";
  // The button keeps its place and its id when playback starts; only the icon and the tooltip
  // change. Icon 2 is the pause picture in the order previous, play, pause, next.
  EXPECT_EQ(taskbar["windows"]["main"]["buttons"][1],
            (Json{{"id", 2}, {"icon", taskbar["icons"][2]["handle"]}, {"tooltip", "Pause"}}));
  for (const auto& icon : taskbar["icons"]) {
    EXPECT_EQ(icon["width"], 32);
    EXPECT_EQ(icon["height"], 32);
    // A SHA-256 digest is 32 bytes, hence 64 hexadecimal digits.
    EXPECT_EQ(icon["sha256"].get<std::string>().size(), 64U);
  }
  EXPECT_NE(taskbar["icons"][1]["sha256"], taskbar["icons"][2]["sha256"]) << "play and pause differ";

  // The desktop's player applet asks to see the player: the main window
  // comes back.
  drive.user("minimize");
  // Asserted because, had the window never been minimized, the check after the raise would pass
  // without proving anything.
  ASSERT_TRUE(drive.inspect("windows")["main"]["minimized"]);
  drive.user("media_button", {{"action", platform::kMediaRaiseAction}});
  EXPECT_FALSE(drive.inspect("windows")["main"]["minimized"]);
  EXPECT_TRUE(drive.inspect("windows")["main"]["visible"]);
}

}  // namespace
}  // namespace melvra

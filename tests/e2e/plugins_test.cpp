// The framework's plugins as the program registers them, driven as a page
// and a user would: files reachable only once the user hands them over,
// URL-scheme registration in the user's desktop files, the framework's own
// path and window commands.
#include <gtest/gtest.h>

#include <fstream>

#include "support/drive.h"
#include "support/run_command.h"
#include "support/temp_home.h"

namespace melvra {
namespace {

namespace fs = std::filesystem;
using test::Drive;
using test::Json;

Json bytes_of(std::string_view text) {
  Json out = Json::array();
  for (const char c : text) out.push_back(static_cast<unsigned char>(c));
  return out;
}

TEST(PagePlugins, FilesOutsideTheHomeFolderAreReadableOnlyOnceTheUserHandsThemOver) {
  const test::TempHome outside;  // another folder tree, outside the driver's home
  const fs::path picked = outside.path() / "picked.txt";
  const fs::path sibling = outside.path() / "sibling.txt";
  const fs::path dropped = outside.path() / "dropped" / "deep" / "song.txt";
  fs::create_directories(dropped.parent_path());
  std::ofstream(picked) << "picked";
  std::ofstream(sibling) << "sibling";
  std::ofstream(dropped) << "dropped";

  Drive drive;
  drive.wait_ready();
  const auto read = [&](const fs::path& path) {
    return test::outcome(drive.invoke("plugin:fs|read_file", {{"path", path.string()}}));
  };
  EXPECT_EQ(read(picked), (Json{{"err", "forbidden path: " + picked.string()}}));

  // The user picks one file in the open dialog.
  EXPECT_EQ(drive.user("dialog", {{"answer", {{"pick", {picked.string()}}}}})["done"], true);
  EXPECT_EQ(test::outcome(drive.invoke("plugin:dialog|open", {{"options", {{"title", "Import"}}}})),
            (Json{{"ok", picked.string()}}));
  EXPECT_EQ(read(picked), (Json{{"ok", bytes_of("picked")}}));
  EXPECT_EQ(read(sibling), (Json{{"err", "forbidden path: " + sibling.string()}}));
  EXPECT_EQ(drive.inspect("dialogs")["shown"][0]["title"], "Import") << drive.inspect("dialogs").dump();

  // A folder dropped on the window opens everything below it.
  EXPECT_EQ(drive.user("drop", {{"window", "main"}, {"paths", {(outside.path() / "dropped").string()}}})["done"], true);
  EXPECT_EQ(read(dropped), (Json{{"ok", bytes_of("dropped")}}));

  // Files in the home folder need nothing handed over; writing them is for
  // the main and sign-in windows only.
  const fs::path note = drive.home() / "Music" / "note.txt";
  EXPECT_EQ(test::outcome(drive.invoke("plugin:fs|mkdir", {{"path", note.parent_path().string()}, {"options", {{"recursive", true}}}})),
            (Json{{"ok", nullptr}}));
  EXPECT_EQ(test::outcome(drive.invoke("plugin:fs|write_text_file", {{"path", note.string()}, {"data", "hello"}})),
            (Json{{"ok", nullptr}}));
  EXPECT_EQ(test::outcome(drive.invoke("plugin:fs|read_text_file", {{"path", note.string()}})), (Json{{"ok", "hello"}}));
}

// What the program later runs, and what it checks that against, is out of
// the pages' reach: the downloaded updates, the outside tools with their
// digest records, and the data folder that holds the tools' folder.
TEST(PagePlugins, ThePagesCannotReachWhatTheProgramRuns) {
  Drive drive;
  drive.wait_ready();
  const fs::path cache = drive.home() / ".cache" / "com.melvra.app";
  const fs::path tools = drive.data_dir() / "tools";
  const auto refused = [](const fs::path& path) { return Json{{"err", "forbidden path: " + path.string()}}; };
  const auto write = [&](const fs::path& path) {
    return test::outcome(drive.invoke("plugin:fs|write_text_file", {{"path", path.string()}, {"data", "#!/bin/sh\n"}}));
  };
  const auto mkdir = [&](const fs::path& path) {
    return test::outcome(drive.invoke("plugin:fs|mkdir", {{"path", path.string()}, {"options", {{"recursive", true}}}}));
  };
  const auto rename = [&](const fs::path& from, const fs::path& to) {
    return test::outcome(drive.invoke("plugin:fs|rename", {{"oldPath", from.string()}, {"newPath", to.string()}}));
  };

  EXPECT_EQ(mkdir(cache), refused(cache));
  EXPECT_EQ(mkdir(tools), refused(tools));
  fs::create_directories(cache);
  fs::create_directories(tools);
  for (const fs::path& file : {cache / "melvra-9.AppImage", cache / "melvra-9.AppImage.sha256", tools / "sing-box",
                               tools / "sing-box.sha256"}) {
    EXPECT_EQ(write(file), refused(file));
    EXPECT_FALSE(fs::exists(file)) << file;
  }
  // Neither the data folder nor one made to stand in for it moves.
  const fs::path made = drive.home() / "made";
  ASSERT_EQ(mkdir(made / "tools"), (Json{{"ok", nullptr}}));
  EXPECT_EQ(rename(drive.data_dir(), drive.home() / "moved"), refused(drive.data_dir()));
  EXPECT_EQ(rename(made, drive.data_dir()), refused(drive.data_dir()));
  EXPECT_EQ(rename(made / "tools", tools), refused(tools));

  // The rest of the data folder stays the pages' own.
  const fs::path note = drive.data_dir() / "audio" / "note.txt";
  EXPECT_EQ(write(note), (Json{{"ok", nullptr}}));
}

TEST(PagePlugins, TheMainPageRegistersTheLinkSchemeInTheUsersDesktopFiles) {
  Drive drive;
  drive.wait_ready();
  // The set-up hook registered "melvra" at start.
  EXPECT_EQ(test::outcome(drive.invoke("plugin:deep-link|is_registered", {{"protocol", "melvra"}})), (Json{{"ok", true}}));
  std::ifstream list(drive.home() / ".config" / "mimeapps.list");
  std::string text((std::istreambuf_iterator<char>(list)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("x-scheme-handler/melvra=melvra-melvra-handler.desktop"), std::string::npos) << text;

  EXPECT_EQ(test::outcome(drive.invoke("plugin:deep-link|unregister", {{"protocol", "melvra"}})), (Json{{"ok", nullptr}}));
  EXPECT_EQ(test::outcome(drive.invoke("plugin:deep-link|is_registered", {{"protocol", "melvra"}})), (Json{{"ok", false}}));
  EXPECT_EQ(test::outcome(drive.invoke("plugin:deep-link|register", {{"protocol", "melvra"}})), (Json{{"ok", nullptr}}));
  EXPECT_EQ(test::outcome(drive.invoke("plugin:deep-link|is_registered", {{"protocol", "melvra"}})), (Json{{"ok", true}}));
  EXPECT_EQ(test::outcome(drive.invoke("plugin:deep-link|register", {{"protocol", "bad scheme"}})),
            (Json{{"err", "invalid URL scheme: bad scheme"}}));
}

TEST(PagePlugins, TheFrameworksOwnCommandsAnswerTheMainPage) {
  Drive drive;
  drive.wait_ready();
  EXPECT_EQ(test::outcome(drive.invoke("plugin:path|join", {{"paths", {"/music", "a", "..", "b.mp3"}}})),
            (Json{{"ok", "/music/b.mp3"}}));
  EXPECT_EQ(test::outcome(drive.invoke("plugin:window|is_maximized", {{"label", "main"}})), (Json{{"ok", false}}));
  EXPECT_EQ(test::outcome(drive.invoke("plugin:window|maximize", {{"label", "main"}})), (Json{{"ok", nullptr}}));
  EXPECT_EQ(test::outcome(drive.invoke("plugin:window|is_maximized", {{"label", "main"}})), (Json{{"ok", true}}));
  EXPECT_EQ(test::outcome(drive.invoke("plugin:window|show", {{"label", "main"}})),
            (Json{{"err", "Command plugin:window|show not allowed by ACL"}}));
  EXPECT_EQ(test::outcome(drive.invoke("plugin:app|name")), (Json{{"ok", "Melvra"}}));
}

}  // namespace
}  // namespace melvra

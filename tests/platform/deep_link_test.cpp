// URL-scheme registration against real files in a temporary home.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "config/identity.h"
#include "platform/app_identity.h"
#include "platform/deep_link.h"
#include "support/temp_home.h"

namespace melvra::platform {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& file) {
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// An environment variable set for one test and restored after it.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class DeepLinkRegistration : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_.path() / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_.path() / "config").c_str(), 1);
    set_app_user_model_id(config::kIdentifier);
  }
  void TearDown() override { set_app_user_model_id(""); }
  fs::path list() const { return home_.path() / "config" / "mimeapps.list"; }
  fs::path entry() const { return home_.path() / "data" / "applications" / "melvra-melvra-handler.desktop"; }
  fs::path system() const { return home_.path() / "system"; }
  test::TempHome home_;
  // The system's folders are the test's own: what this machine has installed
  // plays no part.
  ScopedVariable data_dirs_{"XDG_DATA_DIRS", (home_.path() / "system").string()};
};

TEST_F(DeepLinkRegistration, RegistersOnceKeepsOtherDefaultsAndUnregistersOnlyItsOwn) {
  fs::create_directories(list().parent_path());
  std::ofstream(list()) << "[Added Associations]\ntext/plain=editor.desktop;\n\n"
                           "[Default Applications]\nx-scheme-handler/https=browser.desktop\n"
                           "application/x-melvrapreset=editor.desktop\n";
  EXPECT_EQ(is_url_scheme_registered("melvra"), false);
  ASSERT_TRUE(register_url_scheme("melvra"));
  ASSERT_TRUE(register_url_scheme("melvra"));  // a second start registers again
  EXPECT_EQ(read(list()),
            "[Added Associations]\ntext/plain=editor.desktop;\n\n"
            "[Default Applications]\nx-scheme-handler/https=browser.desktop\n"
            "application/x-melvrapreset=editor.desktop\n"
            "x-scheme-handler/melvra=melvra-melvra-handler.desktop\n"
            "application/x-melvraplaylist=melvra-melvra-handler.desktop\n");
  const std::string desktop = read(entry());
  EXPECT_NE(desktop.find("MimeType=x-scheme-handler/melvra;application/x-melvrapreset;application/x-melvraplaylist;\n"),
            std::string::npos)
      << desktop;
  EXPECT_NE(desktop.find(" %u\n"), std::string::npos) << desktop;
  EXPECT_NE(desktop.find("Exec=\"" + fs::read_symlink("/proc/self/exe").string() + "\""), std::string::npos) << desktop;
  EXPECT_EQ(is_url_scheme_registered("melvra"), true);

  ASSERT_TRUE(unregister_url_scheme("melvra"));
  EXPECT_EQ(is_url_scheme_registered("melvra"), false);
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(read(list()),
            "[Added Associations]\ntext/plain=editor.desktop;\n\n"
            "[Default Applications]\nx-scheme-handler/https=browser.desktop\n"
            "application/x-melvrapreset=editor.desktop\n");

  // Another program took the scheme over: unregistering leaves it alone.
  std::ofstream(list(), std::ios::app) << "x-scheme-handler/melvra=other.desktop\n";
  ASSERT_TRUE(unregister_url_scheme("melvra"));
  EXPECT_NE(read(list()).find("x-scheme-handler/melvra=other.desktop"), std::string::npos);
}

TEST_F(DeepLinkRegistration, WritesTheFileAndGroupWhenThereAreNone) {
  ASSERT_TRUE(register_url_scheme("web+melvra"));
  EXPECT_EQ(read(list()),
            "[Default Applications]\nx-scheme-handler/web+melvra=melvra-web+melvra-handler.desktop\n"
            "application/x-melvrapreset=melvra-web+melvra-handler.desktop\n"
            "application/x-melvraplaylist=melvra-web+melvra-handler.desktop\n");
}

// The desktop entry this build installs, with its Exec line running `program`.
std::string installed_entry(const std::string& program) {
  std::istringstream shipped(read(MELVRA_INSTALLED_DESKTOP_ENTRY));
  std::string entry;
  for (std::string line; std::getline(shipped, line);) {
    if (line.starts_with("Exec=")) line = "Exec=" + program + " %u";
    entry += line + "\n";
  }
  return entry;
}

// Where the installed entry already runs this very program for the scheme
// and the file types, the start writes nothing in the user's folders; for
// any other program, when the user gave the links to another one, or when an
// earlier registration (perhaps of another copy) is the user's default, it
// registers.
TEST_F(DeepLinkRegistration, WritesNothingWhereTheInstalledEntryRunsThisProgram) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const fs::path bin = home_.path() / "bin";
  fs::create_directories(bin);
  fs::create_symlink(self, bin / "melvra");
  ScopedVariable path("PATH", bin.string() + ":/usr/bin:/bin");
  const auto without = [](std::string text, const std::string& part) { return text.erase(text.find(part), part.size()); };

  struct Case {
    const char* name;
    std::optional<std::string> installed;  // the entry's text; none: nothing installed
    std::string user_defaults;             // the user's [Default Applications] lines
    bool written;
  };
  const Case cases[] = {
      {"this program", installed_entry(self), "", false},
      {"this program, quoted", installed_entry("\"" + self + "\""), "", false},
      {"a link to it", installed_entry((bin / "melvra").string()), "", false},
      {"its name on PATH", installed_entry("melvra"), "", false},
      {"the user chose the installed entry", installed_entry(self),
       "x-scheme-handler/melvra=" + std::string(config::kIdentifier) + ".desktop\n", false},
      {"nothing installed", std::nullopt, "", true},
      {"another program", installed_entry("/bin/sh"), "", true},
      {"a program that is not there", installed_entry((bin / "gone").string()), "", true},
      {"a name not on PATH", installed_entry("melvra-gone"), "", true},
      {"without the playlists", without(installed_entry(self), "application/x-melvraplaylist;"), "", true},
      {"the user opens presets with another program", installed_entry(self),
       "application/x-melvrapreset=editor.desktop\n", false},
      {"the user opens links with another program", installed_entry(self), "x-scheme-handler/melvra=other.desktop\n",
       true},
      {"an earlier start registered another copy", installed_entry(self),
       "application/x-melvraplaylist=melvra-melvra-handler.desktop\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_.path() / "data");
    fs::remove_all(home_.path() / "config");
    fs::remove_all(system());
    const std::string defaults = c.user_defaults.empty() ? "" : "[Default Applications]\n" + c.user_defaults;
    if (!defaults.empty()) test::write_file(list(), defaults);
    if (c.installed) {
      test::write_file(system() / "applications" / (std::string(config::kIdentifier) + ".desktop"), *c.installed);
    }

    ASSERT_TRUE(register_url_scheme("melvra"));
    EXPECT_EQ(fs::exists(entry()), c.written);
    EXPECT_EQ(read(list()).size() > defaults.size(), c.written) << read(list());
    EXPECT_FALSE(fs::exists(home_.path() / "data") && !c.written);
    EXPECT_EQ(is_url_scheme_registered("melvra"), true);
  }
}

TEST_F(DeepLinkRegistration, RefusesTextsThatAreNoScheme) {
  for (const std::string scheme : {"", "1melvra", "mel vra", "../x", "a/b", "x\nExec=sh", "ä"}) {
    const auto done = register_url_scheme(scheme);
    ASSERT_FALSE(done) << scheme;
    EXPECT_EQ(done.error(), "invalid URL scheme: " + scheme);
  }
  EXPECT_FALSE(fs::exists(home_.path() / "data"));
  EXPECT_FALSE(fs::exists(list()));
}

}  // namespace
}  // namespace melvra::platform

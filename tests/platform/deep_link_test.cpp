// URL-scheme registration against real files in a temporary home.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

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

class DeepLinkRegistration : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_.path() / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_.path() / "config").c_str(), 1);
  }
  fs::path list() const { return home_.path() / "config" / "mimeapps.list"; }
  fs::path entry() const { return home_.path() / "data" / "applications" / "melvra-melvra-handler.desktop"; }
  test::TempHome home_;
};

TEST_F(DeepLinkRegistration, RegistersOnceKeepsOtherDefaultsAndUnregistersOnlyItsOwn) {
  fs::create_directories(list().parent_path());
  std::ofstream(list()) << "[Added Associations]\ntext/plain=editor.desktop;\n\n"
                           "[Default Applications]\nx-scheme-handler/https=browser.desktop\n";
  EXPECT_EQ(is_url_scheme_registered("melvra"), false);
  ASSERT_TRUE(register_url_scheme("melvra"));
  ASSERT_TRUE(register_url_scheme("melvra"));  // a second start registers again
  EXPECT_EQ(read(list()),
            "[Added Associations]\ntext/plain=editor.desktop;\n\n"
            "[Default Applications]\nx-scheme-handler/https=browser.desktop\n"
            "x-scheme-handler/melvra=melvra-melvra-handler.desktop\n");
  const std::string desktop = read(entry());
  EXPECT_NE(desktop.find("MimeType=x-scheme-handler/melvra;\n"), std::string::npos) << desktop;
  EXPECT_NE(desktop.find(" %u\n"), std::string::npos) << desktop;
  EXPECT_NE(desktop.find("Exec=\"" + fs::read_symlink("/proc/self/exe").string() + "\""), std::string::npos) << desktop;
  EXPECT_EQ(is_url_scheme_registered("melvra"), true);

  ASSERT_TRUE(unregister_url_scheme("melvra"));
  EXPECT_EQ(is_url_scheme_registered("melvra"), false);
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(read(list()),
            "[Added Associations]\ntext/plain=editor.desktop;\n\n"
            "[Default Applications]\nx-scheme-handler/https=browser.desktop\n");

  // Another program took the scheme over: unregistering leaves it alone.
  std::ofstream(list(), std::ios::app) << "x-scheme-handler/melvra=other.desktop\n";
  ASSERT_TRUE(unregister_url_scheme("melvra"));
  EXPECT_NE(read(list()).find("x-scheme-handler/melvra=other.desktop"), std::string::npos);
}

TEST_F(DeepLinkRegistration, WritesTheFileAndGroupWhenThereAreNone) {
  ASSERT_TRUE(register_url_scheme("web+melvra"));
  EXPECT_EQ(read(list()), "[Default Applications]\nx-scheme-handler/web+melvra=melvra-web+melvra-handler.desktop\n");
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

#include <gtest/gtest.h>

#include "app/setup.h"
#include "assembly/process.h"
#include "assembly/proxy_marker.h"
#include "support/temp_home.h"

namespace melvra::assembly {
namespace {

TEST(ProxyMarker, AcceptsOnlyOneProxyUrl) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"socks5://127.0.0.1:1080", "socks5://127.0.0.1:1080"},
      {"socks5h://user:secret@proxy.example:1080", "socks5h://user:secret@proxy.example:1080"},
      {"http://proxy.example", "http://proxy.example"},
      {"HTTPS://proxy.example:8443/", "HTTPS://proxy.example:8443/"},
      {"socks4a://[::1]:1080", "socks4a://[::1]:1080"},
      {"127.0.0.1:8080", "http://127.0.0.1:8080"},  // host:port gets a scheme
      {"proxy.example:3128", "http://proxy.example:3128"},
      {"ftp://proxy.example:21", std::nullopt},
      {"vless://id@host:443", std::nullopt},  // a share link is not a proxy URL
      {"socks5://127.0.0.1:1080 --disable-web-security", std::nullopt},
      {"socks5://a\x01:1080", std::nullopt},
      {"socks5://:1080", std::nullopt},
      {"socks5://host:0", std::nullopt},
      {"socks5://host:70000", std::nullopt},
      {"host", std::nullopt},
      {"host:port", std::nullopt},
      {"host:", std::nullopt},
      {"socks5://host:", std::nullopt},
      {"socks5://[::1]:", std::nullopt},
      {"socks5://ho%st:1080", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(accept_proxy_url(text), expected) << text;
}

TEST(ProxyMarker, ReadFromTheDataFolderTrimmedAndValidated) {
  test::TempHome home;
  const auto marker = home.data_dir() / ".proxy_active";
  EXPECT_EQ(read_proxy_marker(), std::nullopt) << "no marker";

  test::write_file(marker, "  socks5://127.0.0.1:1080\n");
  EXPECT_EQ(read_proxy_marker(), "socks5://127.0.0.1:1080");

  test::write_file(marker, " \n\t ");
  EXPECT_EQ(read_proxy_marker(), std::nullopt) << "blank marker";

  test::write_file(marker, "socks5://127.0.0.1:1080 --proxy-bypass-list=*");
  EXPECT_EQ(read_proxy_marker(), std::nullopt) << "extra switches are not smuggled into the browser list";

  // USERPROFILE wins over HOME.
  const auto profile = home.path() / "profile";
  test::write_file(profile / "melvra" / ".proxy_active", "http://10.0.0.1:3128");
  ::setenv("USERPROFILE", profile.c_str(), 1);
  EXPECT_EQ(read_proxy_marker(), "http://10.0.0.1:3128");
  ::unsetenv("USERPROFILE");

  std::filesystem::remove(marker);
  std::filesystem::create_directories(marker);
  EXPECT_EQ(read_proxy_marker(), std::nullopt) << "a folder is no marker";
}

TEST(BrowserArguments, ListsWithAndWithoutProxy) {
  EXPECT_EQ(browser_args_without_proxy(), first_browser_args() + " --disable-background-timer-throttling");
  EXPECT_EQ(browser_args_with_proxy("socks5://127.0.0.1:1080"),
            "--app-name=Melvra --app-user-model-id=" MELVRA_APP_IDENTIFIER " "
            "--disable-features=HardwareMediaKeyHandling,MediaSessionService,GlobalMediaControls,"
            "CalculateNativeWinOcclusion,AudioServiceOutOfProcess,AudioServiceSandbox "
            "--autoplay-policy=no-user-gesture-required --enable-features=NetworkServiceInProcess "
            "--use-fake-ui-for-media-stream --enable-gpu-rasterization --enable-zero-copy --ignore-gpu-blocklist "
            "--disable-background-timer-throttling --proxy-server=socks5://127.0.0.1:1080");
}

TEST(StartupFiles, OnlyExactSuffixesAfterTheProgramPath) {
  const auto files = app::collect_startup_files(
      {"/opt/x.melvrapreset", "a.melvrapreset", "b.MELVRAPRESET", "c.melvraplaylist", "d.txt", "e.melvraplaylist"});
  EXPECT_EQ(files.presets, (std::vector<std::string>{"a.melvrapreset"}));
  EXPECT_EQ(files.playlists, (std::vector<std::string>{"c.melvraplaylist", "e.melvraplaylist"}));
  const auto none = app::collect_startup_files({"melvra", "melvra://track/1"});
  EXPECT_TRUE(none.presets.empty() && none.playlists.empty());
}

}  // namespace
}  // namespace melvra::assembly

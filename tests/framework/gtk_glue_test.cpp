// The display-free parts of the GTK back end: switches, page URLs, the
// asset scope and the scripts that carry messages into pages.
#include <gtest/gtest.h>

#include "core/url/url.h"

#include <fstream>

#include "framework/gtk/page_glue.h"
#include "support/temp_home.h"

namespace melvra::fw::gtk {
namespace {

namespace fs = std::filesystem;

TEST(GtkGlue, BrowserSwitchesBecomeEngineSettings) {
  struct Case {
    std::string_view args;
    bool autoplay;
    // There are three outcomes here: no value when the switches say nothing about the GPU, true
    // when they ask for it and false when they turn it off.
    std::optional<bool> acceleration;
    std::optional<std::string> proxy;
  };
  // The rows fix the precedence. `--disable-gpu` wins on either side of `--ignore-gpu-blocklist`,
  // and `--no-proxy-server` cancels a proxy given before it. A proxy without a scheme becomes
  // http, an empty one counts as none, spaces and tabs both separate switches, and a word without
  // the leading dashes is ignored.
  const Case cases[] = {
      {"", false, std::nullopt, std::nullopt},
      {"--app-name=Melvra --autoplay-policy=no-user-gesture-required --enable-gpu-rasterization", true, true,
       std::nullopt},
      {"--autoplay-policy=user-gesture-required", false, std::nullopt, std::nullopt},
      {"--ignore-gpu-blocklist --disable-gpu", false, false, std::nullopt},
      {"--disable-gpu --ignore-gpu-blocklist", false, false, std::nullopt},
      {"--proxy-server=socks5://10.0.0.1:1080", false, std::nullopt, "socks5://10.0.0.1:1080"},
      {"--proxy-server=proxy.example:3128", false, std::nullopt, "http://proxy.example:3128"},
      {"--proxy-server=socks5://a:1 --no-proxy-server", false, std::nullopt, std::nullopt},
      {"  --autoplay-policy=no-user-gesture-required\t--proxy-server=", true, std::nullopt, std::nullopt},
      {"autoplay-policy=no-user-gesture-required", false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto switches = parse_browser_switches(c.args);
    EXPECT_EQ(switches.autoplay_without_gesture, c.autoplay) << c.args;
    EXPECT_EQ(switches.hardware_acceleration, c.acceleration) << c.args;
    EXPECT_EQ(switches.proxy, c.proxy) << c.args;
  }
}

TEST(GtkGlue, WithoutAGpuTheWebViewsDrawWithoutGl) {
  test::TempHome home;
  const fs::path with_gpu = home.path() / "dri";
  // Both folders get a `by-path` entry, so the test shows that a folder which merely has something
  // in it does not count as a GPU. The `renderD128` entry makes the difference.
  fs::create_directories(with_gpu / "by-path");
  std::ofstream(with_gpu / "renderD128").put('\n');
  const fs::path without_gpu = home.path() / "empty";
  fs::create_directories(without_gpu / "by-path");

  // The second argument can overrule what the folder shows: "1" reports no GPU even with a render
  // node there, while "0" acts like no value.
  EXPECT_TRUE(gpu_present(with_gpu, std::nullopt));
  EXPECT_TRUE(gpu_present(with_gpu, "0"));
  EXPECT_FALSE(gpu_present(with_gpu, "1"));
  EXPECT_FALSE(gpu_present(without_gpu, std::nullopt));
  EXPECT_FALSE(gpu_present(home.path() / "missing", std::nullopt));

  // The first argument is the setting from the switches, the second whether a GPU is present. With
  // a GPU the setting passes through unchanged, the unset state included. Without one the answer
  // is false, even when acceleration was asked for.
  EXPECT_EQ(hardware_acceleration_for(true, true), true);
  EXPECT_EQ(hardware_acceleration_for(std::nullopt, true), std::nullopt);
  EXPECT_EQ(hardware_acceleration_for(false, true), false);
  EXPECT_EQ(hardware_acceleration_for(true, false), false);
  EXPECT_EQ(hardware_acceleration_for(std::nullopt, false), false);
}

TEST(GtkGlue, DeclaredPagesAndAppUrls) {
  // Paths with or without a leading slash land on the app origin, while an address with its own
  // scheme is kept. In `docs/a:b.html` the colon comes after a slash, so it does not mark a
  // scheme.
  EXPECT_EQ(page_url("index.html"), "melvra-app://localhost/index.html");
  EXPECT_EQ(page_url("/overlay.html?x=1"), "melvra-app://localhost/overlay.html?x=1");
  EXPECT_EQ(page_url("about:blank"), "about:blank");
  EXPECT_EQ(page_url("https://accounts.example/login"), "https://accounts.example/login");
  EXPECT_EQ(page_url("data:text/html,hi"), "data:text/html,hi");
  EXPECT_EQ(page_url("docs/a:b.html"), "melvra-app://localhost/docs/a:b.html");

  EXPECT_TRUE(is_app_url("melvra-app://localhost/index.html"));
  // These catch a loose prefix test: `localhost.evil` merely begins with the right host, and in
  // `localhost@evil` the host is really `evil`. The scheme is compared with its case, so the
  // upper-case form is refused too.
  for (std::string_view foreign : {"melvra-app://localhost.evil/index.html", "melvra-app://localhost@evil/",
                                   "melvra-app://evil/", "https://localhost/", "about:blank", "data:text/html,x",
                                   "MELVRA-APP://localhost/"}) {
    EXPECT_FALSE(is_app_url(foreign)) << foreign;
  }
}

TEST(GtkGlue, PercentDecoding) {
  EXPECT_EQ(core::url::percent_decode("plugin%3Afs%7Cread_file"), "plugin:fs|read_file");
  EXPECT_EQ(core::url::percent_decode("a%2fb%20c"), "a/b c");
  // A percent sign without two hex digits after it stays in the text as it is, and decoding goes
  // on.
  EXPECT_EQ(core::url::percent_decode("100%"), "100%");
  EXPECT_EQ(core::url::percent_decode("%zz%4"), "%zz%4");
}

TEST(GtkGlue, LocalFilesAreServedWithTheTypeOfTheirExtension) {
  // The extension is matched without regard to case, and a name without one falls back to plain
  // binary data.
  EXPECT_EQ(file_content_type("x/Song.MP3"), "audio/mpeg");
  EXPECT_EQ(file_content_type("cover.webp"), "image/webp");
  EXPECT_EQ(file_content_type("noextension"), "application/octet-stream");
}

TEST(GtkGlue, DeliveryScriptsCarryAnyPayloadAsALiteral) {
  // The payload is written with "text" first but expected with "n" first, because the keys come
  // out sorted. U+2028 has to appear as an escape, since it counts as a line terminator in
  // JavaScript source.
  const std::string event = event_script("a\"b</script>", Json{{"text", "line\u2028break"}, {"n", 1}});
  EXPECT_NE(event.find(R"(h._event("a\"b</script>",{"n":1,"text":"line\u2028break"}))"), std::string::npos) << event;
  // The script carries its own origin check, so it can tell when it has landed in a page that is
  // not the app's.
  EXPECT_NE(event.find("window.location.origin!==\"melvra-app://localhost\""), std::string::npos);

  EXPECT_NE(channel_script(7, ChannelMessage(std::string("hi"))).find(R"(h._channel(7,"text","hi"))"),
            std::string::npos);
  EXPECT_NE(channel_script(7, ChannelMessage(Json{1, 2})).find(R"(h._channel(7,"json",[1,2]))"), std::string::npos);
  // This id is 2^53 - 1, the largest integer a JavaScript number holds without doubt, so it must
  // be printed digit for digit. The bytes 0, 255, 16 are 00 FF 10 in hex, which is "AP8Q" in
  // base64.
  EXPECT_NE(channel_script(9007199254740991ULL, ChannelMessage(Bytes{0, 255, 16}))
                .find(R"(h._channel(9007199254740991,"bytes","AP8Q"))"),
            std::string::npos);
  // Invalid UTF-8 in a text message is replaced, not thrown on.
  EXPECT_NO_THROW((void)channel_script(1, ChannelMessage(std::string("\xff\xfe"))));
}

}  // namespace
}  // namespace melvra::fw::gtk

// No secret in any log: one driver run at trace level for every target that
// uses every secret the program handles — the signing keys, a platform
// token, a token in a backend request's query (answered, and refused on the
// primary domain), a realtime token, a sign-in link's fragment, sign-in-like
// links of no known kind (from the page, from a second start in-process and
// from a second process), a sign-in cookie, a proxy with user and password
// (given by the page and left behind by an earlier run), share URLs with
// their UUID and password, the Discord application id — each against a real
// server where one exists. None of them may show in standard error,
// in the crash log, or in standard output beyond what a page is handed on
// purpose (the sign-in link itself, as its event).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "core/codec.h"
#include "support/drive.h"
#include "support/fake_backend.h"
#include "support/fake_discord.h"
#include "support/grpc_server.h"
#include "support/temp_home.h"
#include "support/test_pki.h"

namespace melvra {
namespace {

using namespace std::chrono_literals;
using test::Drive;
using test::Json;
namespace fs = std::filesystem;

constexpr const char* kPlatformToken = "plat-token-2b7e51";
constexpr const char* kPlatformOauth = "plat-oauth-9d04c3";
constexpr const char* kRealtimeToken = "rt-token-5f1c9e2a7d";
constexpr const char* kFragmentToken = "frag-token-8c31d7aa";
constexpr const char* kFragmentState = "frag-state-47e0b2";
constexpr const char* kSignInCookie = "cookie-value-3a9f0e";
constexpr const char* kRedirectToken = "redirect-token-c75d21";
constexpr const char* kProxyUser = "proxyuser-71c2";
constexpr const char* kProxyPassword = "proxypass-93fd";
constexpr const char* kMarkerUser = "markeruser-06ab";
constexpr const char* kMarkerPassword = "markerpass-5e18";
constexpr const char* kShareUuid = "0b5c1a8e-7f0e-4a57-9d4e-3c2b1a0f9e8d";
constexpr const char* kSharePublicKey = "pbk-5d2c9e7a";
constexpr const char* kSharePassword = "ss-pass-4411ce";
constexpr const char* kQueryToken = "query-token-0e4a77";
constexpr const char* kOddLinkToken = "odd-link-token-b93c15";
constexpr const char* kDiscordAppId = MELVRA_DISCORD_APP_ID;

std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string read_or_empty(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Json configuration(Json routing, bool discord) {
  return {{"window", {{"minimizetotray", true}, {"autolaunch", false}, {"maximized_scale", 100}, {"default_scale", 100}}},
          {"overlay", {{"mode", "compact"}, {"position", "top-right"}, {"opacity", 0.9}}},
          {"routing", std::move(routing)},
          {"language", "en"},
          {"discord", discord}};
}

Json routing_with_proxy(const std::string& proxy_url) {
  return {{"platforms", {{"vk", {{"use_proxy", false}, {"token", kPlatformToken}, {"oauth", kPlatformOauth}}}}},
          {"proxy", {{"url", proxy_url}, {"stream_delivery", "storage"}, {"proxy_mode", "personal"}}}};
}

TEST(Secrets, NoSecretReachesAnyLogAtTraceLevel) {
  test::FakeBackend backend;
  backend.set_handler([](const test::BackendRequest&) { return test::FakeBackend::json(R"({"fine":true})"); });
  const std::string domain = backend.domain(test::Side::primary);
  test::TestCa realtime_ca("Melvra Realtime Test CA");
  test::GrpcTestServer realtime({.tls = realtime_ca.issue({"grpc." + domain})});

  test::TempHome files;
  const fs::path roots = files.path() / "roots.pem";
  std::ofstream(roots) << backend.ca_pem() << realtime_ca.cert_pem();
  auto env = backend.drive_env();
  std::string connect_to = "grpc." + domain + ":443:127.0.0.1:" + std::to_string(realtime.port());
  for (const auto& entry : backend.connect_to()) connect_to += "," + entry;
  env["MELVRA_TEST_CONNECT_TO"] = connect_to;
  env["MELVRA_TEST_EXTRA_ROOTS"] = roots.string();
  // Every target of the program at trace. The library's root is kept off
  // whatever the filter says, so each of its subsystems is named.
  env["MELVRA_LOG"] = "melvra=trace,melvra_lib::api=trace,melvra_lib::core=trace,melvra_lib::framework=trace,"
                      "melvra_lib::integrations=trace,melvra_lib::modules=trace,melvra_lib::plugins=trace";

  const std::string oauth_link =
      fmt::format("melvra://oauth/vk#access_token={}&state={}", kFragmentToken, kFragmentState);
  const std::string marker_proxy = fmt::format("http://{}:{}@198.51.100.9:3128", kMarkerUser, kMarkerPassword);
  Drive drive({.args = {oauth_link},
               .env = env,
               .prepare_home = [&](const fs::path& home) {
                 fs::create_directories(home / "melvra");
                 std::ofstream(home / "melvra" / ".proxy_active") << marker_proxy;
               },
               .home = &files});
  drive.wait_ready();
  test::FakeDiscord discord((drive.home() / "run").string());

  // A signed backend request with the platform's credentials.
  const std::string proxy = fmt::format("http://{}:{}@198.51.100.7:3128", kProxyUser, kProxyPassword);
  ASSERT_EQ(drive.invoke("configure_runtime", {{"configuration", configuration(routing_with_proxy(proxy), true)}})["ok"],
            nullptr);
  const Json options = {{"url", "/users/me"}, {"method", "get"}, {"platform", "vk"}};
  EXPECT_EQ(drive.invoke("request", {{"options", options}})["ok"]["status"], 200);
  const auto seen = backend.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().signature, test::Signature::valid);
  EXPECT_EQ(seen.back().seen.header("x-platform-token"), kPlatformToken);
  // A token in the query, once answered and once refused on the primary
  // domain, whose error names the URL.
  const Json with_token = {{"url", fmt::format("/users/me?token={}", kQueryToken)}, {"method", "get"}};
  EXPECT_EQ(drive.invoke("request", {{"options", with_token}})["ok"]["status"], 200);
  backend.set_mode(test::Side::primary, test::DomainMode::refuse);
  EXPECT_EQ(drive.invoke("request", {{"options", with_token}})["ok"]["status"], 200);
  backend.set_mode(test::Side::primary, test::DomainMode::serve);

  // Share URLs: checked, started (no tool here, so it fails), and taken as
  // the user's proxy.
  const std::string vless = fmt::format("vless://{}@vpn.example:8443?security=reality&pbk={}&sid=ab12&sni=cdn.example#Home",
                                        kShareUuid, kSharePublicKey);
  const std::string shadowsocks = fmt::format("ss://chacha20-ietf-poly1305:{}@vpn.example:8388", kSharePassword);
  for (const auto& share : {vless, shadowsocks}) {
    EXPECT_EQ(drive.invoke("proxy_control", {{"args", {{"action", "validate"}, {"url", share}}}})["ok"]["valid"], true);
    drive.invoke("proxy_control", {{"args", {{"action", "start"}, {"url", share}}}});
    ASSERT_EQ(drive.invoke("configure_runtime", {{"configuration", configuration(routing_with_proxy(share), true)}})["ok"],
              nullptr);
  }

  // The realtime session with its token.
  constexpr std::uint64_t kChannel = 3;
  ASSERT_EQ(drive.invoke("realtime", {{"action", {{"action", "start"}, {"token", kRealtimeToken}}},
                                      {"onEvent", {{"channel", kChannel}}}})["ok"],
            nullptr);
  ASSERT_TRUE(realtime.wait_for_calls(1, 20s));
  EXPECT_THAT(realtime.call(0)->header("authorization"), ::testing::HasSubstr(kRealtimeToken));

  // The sign-in link again, from a second start and from the page, and
  // links that look like sign-in returns but are of no known kind, or hold
  // one inside another.
  const std::vector<std::string> links = {oauth_link, fmt::format("melvra://OAuth/vk#access_token={}", kOddLinkToken),
                                          fmt::format("melvra://oauth?code={}", kOddLinkToken),
                                          fmt::format("melvra://s/melvra://oauth/x#access_token={}", kOddLinkToken)};
  // The page is answered with the link it sent when the link is refused.
  std::set<std::int64_t> answers_with_links;
  for (const auto& link : links) {
    drive.user("second_start", {{"args", {"melvra", link}}, {"cwd", "/"}});
    answers_with_links.insert(drive.next_id());
    drive.invoke("deeplink", {{"action", {{"action", "handle_deep_link"}, {"url", link}}}});
  }
  Drive second({.args = {links[1]}, .env = env, .home = &files});
  EXPECT_EQ(second.wait_status(), 0) << "the start is handed over";
  drive.read_until([](const Json& line) { return line.value("event", "") == "deep-link://new-url"; });

  // The sign-in window: a cookie service answered by its cookie, a redirect
  // service by the fragment of the page it is sent to.
  const auto oauth_event_with = [](std::string value) {
    return [value](const Json& line) {
      return line.value("event", "") == "deep-link:oauth" && line["payload"].dump().find(value) != std::string::npos;
    };
  };
  ASSERT_EQ(drive.invoke("oauth", {{"provider", "spotify"}, {"url", "https://accounts.spotify.com/login"}})["ok"],
            nullptr);
  drive.user("set_cookie",
             {{"window", "auth"}, {"name", "sp_dc"}, {"value", kSignInCookie}, {"domain", ".spotify.com"}});
  drive.read_until(oauth_event_with(kSignInCookie));
  ASSERT_EQ(drive.invoke("oauth", {{"provider", "vk"}, {"url", "https://oauth.vk.com/authorize"}})["ok"], nullptr);
  drive.user("navigate", {{"window", "auth"},
                          {"url", fmt::format("https://oauth.vk.com/blank.html#access_token={}", kRedirectToken)}});
  drive.read_until(oauth_event_with(kRedirectToken));

  // Discord with the build's application id (when the build has one).
  if (std::string_view(kDiscordAppId).empty()) {
    ADD_FAILURE() << "this build has no Discord application id to look for (MELVRA_DISCORD_APP_ID)";
  } else {
    EXPECT_EQ(drive.invoke("discord", {{"action", {{"action", "update_status"}, {"details", "Song"}}}})["ok"],
              (Json{{"success", true}}));
    ASSERT_TRUE(discord.wait_for([&] { return discord.handshakes() > 0; }));
    EXPECT_EQ(discord.frames().front().payload.value("client_id", ""), kDiscordAppId);
  }

  EXPECT_EQ(drive.invoke("realtime", {{"action", {{"action", "stop"}}}, {"onEvent", {{"channel", kChannel}}}})["ok"],
            nullptr);
  drive.close_input();
  EXPECT_EQ(drive.wait_exit(), 0);

  std::vector<std::string> secrets = {kSignInCookie, kRedirectToken, kPlatformToken, kPlatformOauth, kRealtimeToken, kFragmentToken,
                                      kFragmentState, kProxyUser,     kProxyPassword, kMarkerUser,
                                      kMarkerPassword, kShareUuid,    kSharePublicKey, kSharePassword,
                                      kQueryToken,     kOddLinkToken,
                                      core::hex_encode(backend.official_key()), upper(core::hex_encode(backend.official_key())),
                                      core::hex_encode(backend.other_key()),    upper(core::hex_encode(backend.other_key()))};
  if (!std::string_view(kDiscordAppId).empty()) secrets.emplace_back(kDiscordAppId);

  std::string stdout_text;
  for (const auto& line : drive.transcript()) {
    // The pages are handed the sign-in link on purpose.
    if (line.value("event", "").starts_with("deep-link")) continue;
    if (answers_with_links.contains(line.value("id", std::int64_t{0}))) continue;
    stdout_text += line.dump() + "\n";
  }
  const std::string stderr_text = drive.stderr_text() + second.stderr_text();
  const std::string crash_log = read_or_empty(drive.data_dir() / "crash.log");
  // The library's targets did log, or the test shows little.
  EXPECT_THAT(stderr_text, ::testing::HasSubstr("melvra_lib::api"));
  EXPECT_THAT(stderr_text, ::testing::HasSubstr("melvra_lib::integrations"));
  for (const auto& secret : secrets) {
    EXPECT_EQ(stderr_text.find(secret), std::string::npos) << secret << " in standard error:\n" << stderr_text;
    EXPECT_EQ(stdout_text.find(secret), std::string::npos) << secret << " in standard output:\n" << stdout_text;
    EXPECT_EQ(crash_log.find(secret), std::string::npos) << secret << " in the crash log:\n" << crash_log;
  }
}

}  // namespace
}  // namespace melvra

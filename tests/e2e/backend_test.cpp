// Backend access end to end: the real program, through the headless driver,
// against the fake backend on 127.0.0.1. A page calls `request` with the
// routing of its last runtime configuration, follows an event stream on a
// channel, and fetches through the "melvra-request" scheme.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/codec.h"
#include "support/drive.h"
#include "support/fake_backend.h"
#include "support/temp_home.h"

namespace melvra {
namespace {

using test::Drive;
using test::FakeBackend;
using test::Json;

Json configuration(Json routing) {
  return {{"window", {{"minimizetotray", true}, {"autolaunch", false}, {"maximized_scale", 100}, {"default_scale", 100}}},
          {"overlay", {{"mode", "compact"}, {"position", "top-right"}, {"opacity", 0.9}}},
          {"routing", std::move(routing)},
          {"language", "en"},
          {"discord", false}};
}

std::string decoded(const Json& base64) {
  const auto bytes = core::base64_decode(base64.get<std::string>());
  return bytes ? std::string(bytes->begin(), bytes->end()) : "(not base64)";
}

TEST(Backend, RequestSendsThePlatformOfTheRuntimeConfiguration) {
  FakeBackend backend;
  backend.set_handler([](const test::BackendRequest& request) {
    test::Reply reply;
    reply.body = R"({"stream":")" + request.path + R"("})";
    reply.headers = {{"Content-Type", "application/json"}};
    return reply;
  });
  Drive drive({.env = backend.drive_env()});
  drive.wait_ready();

  const Json options = {{"url", "/track/9/stream"}, {"method", "get"}, {"platform", "vk"}};
  // Before any configuration only the platform's name goes out.
  ASSERT_EQ(drive.invoke("request", {{"options", options}})["ok"]["status"], 200);

  const Json routing = {{"platforms", {{"vk", {{"use_proxy", true}, {"token", "tok"}, {"oauth", "oa"}}}}},
                        {"proxy", {{"stream_delivery", "storage"}, {"proxy_mode", "internal"}}}};
  ASSERT_EQ(drive.invoke("configure_runtime", {{"configuration", configuration(routing)}})["ok"], nullptr);
  EXPECT_EQ(test::outcome(drive.invoke("request", {{"options", options}})),
            (Json{{"ok",
                   {{"kind", "json"},
                    {"status", 200},
                    {"body", {{"stream", "/track/9/stream"}}},
                    {"content_type", "application/json"}}}}));

  const auto seen = backend.requests();
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_EQ(seen[0].seen.header("x-platform"), "vk");
  EXPECT_EQ(seen[0].seen.count("x-platform-token"), 0U);
  EXPECT_EQ(seen[0].query, "");
  EXPECT_EQ(seen[1].signature, test::Signature::valid);
  EXPECT_EQ(seen[1].seen.header("x-platform"), "vk");
  EXPECT_EQ(seen[1].seen.header("x-platform-token"), "tok");
  EXPECT_EQ(seen[1].seen.header("x-platform-oauth"), "oa");
  EXPECT_EQ(seen[1].query, "delivery=storage");

  EXPECT_EQ(drive.invoke("request", {{"options", {{"method", "GET"}}}})["err"],
            "invalid args `options` for command `request`: missing field `url`");
  EXPECT_EQ(drive.invoke("request", {{"options", options}, {"onEvent", 5}})["err"],
            "invalid args `onEvent` for command `request`: invalid type: expected a channel");
}

// The proxy an earlier run left behind is for child processes and the pages;
// the backend client keeps to the user's own proxy variables (none here).
TEST(Backend, TheBackendClientDoesNotTakeTheMarkersProxy) {
  FakeBackend backend;
  backend.set_handler([](const test::BackendRequest&) {
    test::Reply reply;
    reply.body = "{}";
    reply.headers = {{"Content-Type", "application/json"}};
    return reply;
  });
  Drive drive({.env = backend.drive_env(), .prepare_home = [](const std::filesystem::path& home) {
                 test::write_file(home / "melvra" / ".proxy_active", "socks5://127.0.0.1:1");  // nothing listens
               }});
  drive.wait_ready();
  ASSERT_EQ(drive.inspect("env")["https_proxy"], "socks5://127.0.0.1:1");
  EXPECT_EQ(drive.invoke("request", {{"options", {{"url", "/users/me"}, {"method", "GET"}}}})["ok"]["status"], 200);
}

TEST(Backend, EventStreamLinesArriveOnTheChannelBeforeTheReply) {
  FakeBackend backend;
  backend.set_handler([](const test::BackendRequest&) {
    // A character split between two writes, CR LF events, a comment.
    return FakeBackend::sse({": open\n\ndata: з", "\xd0\xb2'язок\r\n\r\n", "data: {\"n\":2}\n\n", "data: tail"},
                            std::chrono::milliseconds(20));
  });
  Drive drive({.env = backend.drive_env()});
  drive.wait_ready();
  const Json answer =
      drive.invoke("request", {{"options", {{"url", "/events"}, {"method", "GET"}}}, {"onEvent", {{"channel", 4}}}});
  EXPECT_EQ(test::outcome(answer), (Json{{"ok", {{"kind", "json"}, {"status", 200}, {"body", nullptr}}}}));
  EXPECT_EQ(drive.channel_messages(4), (std::vector<Json>{{{"text", "зв'язок"}}, {{"text", "{\"n\":2}"}}}));
  // The channel lines come before the answer line.
  const auto transcript = drive.transcript();
  const auto answer_at = std::find(transcript.begin(), transcript.end(), answer);
  ASSERT_NE(answer_at, transcript.end());
  EXPECT_EQ(std::count_if(transcript.begin(), answer_at, [](const Json& line) { return line.contains("channel"); }), 2);

  backend.set_handler([](const test::BackendRequest&) { return FakeBackend::json(R"({"error":"no"})", 401); });
  EXPECT_EQ(drive.invoke("request", {{"options", {{"url", "/events"}, {"method", "GET"}}}, {"onEvent", {{"channel", 5}}}})["err"],
            "HTTP 401");
}

TEST(Backend, BridgeSchemeServesTheAppsPagesOnly) {
  FakeBackend backend;
  backend.set_handler([](const test::BackendRequest& request) {
    test::Reply reply;
    reply.body = Json{{"path", request.path}}.dump();
    reply.headers = {{"Content-Type", "application/json"}};
    return reply;
  });
  Drive drive({.env = backend.drive_env()});
  drive.wait_ready();
  const auto fetch = [&drive](int id, Json extra) {
    Json line = {{"id", id},
                 {"scheme", "melvra-request"},
                 {"method", "POST"},
                 {"url", "melvra-request://localhost/request"},
                 {"headers",
                  {{"X-Melvra-Route", "/users/me"}, {"Origin", "melvra-app://localhost"}, {"Content-Type", "application/json"}}},
                 {"body", core::base64_encode(std::string_view(R"({"a":1})"))},
                 {"webview", "main"}};
    line.update(extra);
    drive.send(line);
    return drive.read_until([id](const Json& out) { return out.value("id", Json()) == id && out.contains("status"); });
  };

  const Json app = fetch(1, {{"origin", "app"}});
  EXPECT_EQ(app["status"], 200);
  EXPECT_EQ(app["headers"]["Access-Control-Allow-Origin"], "melvra-app://localhost");
  EXPECT_EQ(app["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(Json::parse(decoded(app["body"]))["path"], "/users/me");

  const Json remote = fetch(2, {{"origin", "https://evil.example/"}});
  EXPECT_EQ(remote["status"], 403);
  EXPECT_EQ(decoded(remote["body"]), R"({"error":"Forbidden"})");
  EXPECT_FALSE(remote["headers"].contains("Access-Control-Allow-Origin"));

  const auto seen = backend.requests();
  ASSERT_EQ(seen.size(), 1U) << "the remote page's fetch never reached the backend";
  EXPECT_EQ(seen[0].signature, test::Signature::valid);
  EXPECT_EQ(seen[0].seen.body, R"({"a":1})");
}

}  // namespace
}  // namespace melvra

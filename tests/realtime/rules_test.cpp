// The realtime session's rules on their own: token expiry, back-off, status
// classification, metadata values, the channel plan from a URL and the
// test hooks' connect-to entries, and the `realtime` arguments.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>

#include "api/realtime/commands.h"
#include "api/realtime/grpc_channel.h"
#include "api/realtime/session.h"
#include "core/clock.h"
#include "core/codec.h"

namespace melvra::realtime {
namespace {

using namespace std::chrono_literals;

// A token whose payload is `payload` in unpadded base64url.
std::string token_with(std::string_view payload) {
  // core::base64_encode writes the standard alphabet, so `+` and `/` are swapped for `-` and `_`
  // and the `=` padding is cut off, which gives the form a token part is expected to have.
  std::string encoded = core::base64_encode(payload);
  std::ranges::replace(encoded, '+', '-');
  std::ranges::replace(encoded, '/', '_');
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  // The first and the last part are the same in each token built here, so a difference in a result
  // can only come from the payload.
  return "eyJhbGciOiJIUzI1NiJ9." + encoded + ".c2lnbmF0dXJl";
}

// The instant the table is built around. Fixing it keeps the cases on either side of the limit
// exact, however long the test run takes.
constexpr std::int64_t kNow = 1'700'000'000;

// The limit itself counts as expired: with now at kNow, an `exp` of kNow + 30 is still expired and
// kNow + 31 is the first that is not. If the half second were rounded up, the limit would move to
// kNow + 31 and the "now + 31" case would flip.
TEST(TokenExpired, ExpFromThePayloadAgainstNowPlusThirtySeconds) {
  // Half a second past kNow: "now" is truncated to whole seconds.
  core::clock::Override clock([] { return core::clock::TimePoint(std::chrono::seconds(kNow) + 500ms); });
  const auto exp = [](std::int64_t value) { return token_with(R"({"sub":"u","exp":)" + std::to_string(value) + "}"); };

  struct Case {
    const char* name;
    std::string token;
    bool expired;
  };
  // A token counts as expired only when an unsigned integer `exp` can be read from its second part
  // and has passed. Anything unreadable gives false, which leaves the verdict to the server. The
  // top of u64 is there because a cast to a signed 64-bit integer would turn it into -1, long
  // past.
  const Case cases[] = {
      {"long past", exp(1000), true},
      {"now", exp(kNow), true},
      {"now + 30", exp(kNow + 30), true},
      {"now + 31", exp(kNow + 31), false},
      {"far future", exp(kNow + 86400), false},
      {"exp at the top of u64", token_with(R"({"exp":18446744073709551615})"), false},
      {"no exp", token_with(R"({"sub":"u"})"), false},
      {"exp fractional", token_with(R"({"exp":1.7e9})"), false},
      {"exp with a fraction of zero", token_with(R"({"exp":1000.0})"), false},
      {"exp negative", token_with(R"({"exp":-5})"), false},
      {"exp a string", token_with(R"({"exp":"1000"})"), false},
      {"payload an array", token_with(R"([1000])"), false},
      {"payload not JSON", token_with("exp=1000"), false},
      // {"exp":100} is 11 bytes: two bits of its last character are left over.
      {"unpadded base64url", "a.eyJleHAiOjEwMH0.s", true},
      {"padding in the payload", "a.eyJleHAiOjEwMH0=.s", false},
      {"non-zero trailing bits", "a.eyJleHAiOjEwMH1.s", false},
      {"impossible length", "a.eyJleHAiOjEwMH0AA.s", false},
      {"standard alphabet", "a.eyJleHAiOjEwMDB9+/.s", false},
      {"only one part", "eyJleHAiOjEwMDB9", false},
      {"payload is the last part", "h.eyJleHAiOjEwMDB9", true},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(token_expired(c.token), c.expired) << c.name << ": " << c.token;
  }
}

// The cap doubles from 5000 ms with each failure and stops at 30000 ms; a wait is drawn from the
// upper half of that, so two failures give 10000 to 20000 ms.
TEST(Backoff, DrawsWholeMillisecondsBetweenHalfTheCapAndTheCap) {
  struct Case {
    std::uint32_t failures;
    std::int64_t cap;
  };
  // Three failures would double to 40000 and are held at 30000. The largest 32-bit count checks
  // that the doubling neither overflows nor shifts too far before the limit is applied.
  const Case cases[] = {{0, 5000},  {1, 10000}, {2, 20000}, {3, 30000},
                        {4, 30000}, {5, 30000}, {std::numeric_limits<std::uint32_t>::max(), 30000}};
  for (const auto& c : cases) {
    EXPECT_EQ(realtime_backoff_cap(c.failures).count(), c.cap) << c.failures;
    std::set<std::int64_t> seen;
    // The draw is random, so one sample proves little. The ASSERTs inside the loop end the test at
    // the first wait out of range instead of reporting up to 2000 of them.
    for (int i = 0; i < 2000; ++i) {
      const auto wait = realtime_backoff(c.failures).count();
      ASSERT_GE(wait, c.cap / 2) << c.failures;
      ASSERT_LE(wait, c.cap) << c.failures;
      seen.insert(wait);
    }
    // Spread over the whole range, not a fixed value.
    EXPECT_GT(seen.size(), 500U) << c.failures;
    // Both ends must be approached: for a cap of 5000 the smallest wait has to be under 2750 and
    // the largest over 4750. That is the outer tenth of the range on each side, which 2000 even
    // draws practically cannot miss.
    EXPECT_LT(*seen.begin(), c.cap / 2 + c.cap / 20) << c.failures;
    EXPECT_GT(*seen.rbegin(), c.cap - c.cap / 20) << c.failures;
  }
}

TEST(StreamStatus, UnauthenticatedIsARejectionAndEverythingElseAnError) {
  using grpc::Status;
  using grpc::StatusCode;
  // The rejection carries no text, so the server's "bad token" is dropped here, while the errors
  // below keep their message.
  EXPECT_EQ(classify_stream_status(Status(StatusCode::UNAUTHENTICATED, "bad token")), Outcome::rejected());
  EXPECT_EQ(classify_stream_status(Status(StatusCode::UNAVAILABLE, "maintenance")),
            Outcome::error("UNAVAILABLE: maintenance"));
  // Being denied permission is an error like the others, not a rejection. With an empty message
  // the code name stands alone, without the colon.
  EXPECT_EQ(classify_stream_status(Status(StatusCode::PERMISSION_DENIED, "")), Outcome::error("PERMISSION_DENIED"));
  EXPECT_EQ(classify_stream_status(Status(StatusCode::INTERNAL, "x")), Outcome::error("INTERNAL: x"));
}

TEST(MetadataValue, VisibleAsciiAndSpacesOnly) {
  EXPECT_TRUE(is_metadata_value("Bearer abc.DEF-_~!"));
  // An empty token still makes a valid header value, so this check does not stand in for a test
  // that a token is there.
  EXPECT_TRUE(is_metadata_value("Bearer "));
  // Line breaks and other control characters, DEL (0x7f) and bytes from 0x80 up, here a letter in
  // UTF-8, are refused.
  for (const char* bad : {"Bearer a\nb", "Bearer a\tb", "Bearer \x7f", "Bearer \xc3\xa9", "Bearer a\rb"}) {
    EXPECT_FALSE(is_metadata_value(bad)) << bad;
  }
}

TEST(ConnectTo, EntriesAsLibcurlWritesThem) {
  struct Case {
    const char* entry;
    std::optional<ConnectTo> parsed;
  };
  // The four fields are host, port, host to connect to and port to connect to. An empty host stays
  // an empty string and an empty port becomes nullopt; square brackets stay part of an IPv6 host,
  // and their colons do not separate fields. Too few fields, a port over 65535, a port that is no
  // number and an unclosed bracket refuse the entry.
  const Case cases[] = {
      {"grpc.melvra.test:443:127.0.0.1:5000", ConnectTo{"grpc.melvra.test", 443, "127.0.0.1", 5000}},
      {" grpc.melvra.test:443:127.0.0.1:5000 ", ConnectTo{"grpc.melvra.test", 443, "127.0.0.1", 5000}},
      {"::127.0.0.1:5000", ConnectTo{"", std::nullopt, "127.0.0.1", 5000}},
      {"h:443::", ConnectTo{"h", 443, "", std::nullopt}},
      {"[::1]:443:[::1]:8443", ConnectTo{"[::1]", 443, "[::1]", 8443}},
      {"h:443:127.0.0.1", std::nullopt},
      {"h:443:127.0.0.1:70000", std::nullopt},
      {"h:x:127.0.0.1:1", std::nullopt},
      {"[::1:443:a:1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_connect_to(c.entry), c.parsed) << c.entry;
  // Commas split this into four pieces. The empty one and `bad` are skipped without spoiling the
  // others, which leaves two entries.
  EXPECT_EQ(parse_connect_to_list(" a:1:b:2 ,, bad ,c:3:d:4").size(), 2U);
}

TEST(ChannelPlan, TargetAuthorityAndTlsNameFromTheUrl) {
  // Order matters in this list: the second entry has neither host nor port and so matches any URL.
  // The third could never be reached behind it, which is why its case passes that entry alone.
  const std::vector<ConnectTo> mapping = {{"grpc.melvra.test", 443, "127.0.0.1", 5000},
                                          {"", std::nullopt, "", 6000},
                                          {"other", std::nullopt, "127.0.0.2", std::nullopt}};
  struct Case {
    const char* url;
    std::vector<ConnectTo> connect_to;
    ChannelPlan plan;
  };
  // A plan holds whether TLS is used, the address to dial, the :authority and the name for TLS.
  // The scheme's default port is added to the address but left out of the authority, the host is
  // lower-cased, and the TLS name loses IPv6 brackets. For port 444 the first entry does not
  // match; the second does, and its empty host keeps grpc.melvra.test while its port gives 6000.
  const Case cases[] = {
      {"https://grpc.example.org", {}, {true, "grpc.example.org:443", "grpc.example.org", "grpc.example.org"}},
      {"https://GRPC.example.org:8443/", {}, {true, "grpc.example.org:8443", "grpc.example.org:8443", "grpc.example.org"}},
      {"http://127.0.0.1:7000", {}, {false, "127.0.0.1:7000", "127.0.0.1:7000", "127.0.0.1"}},
      {"https://[::1]:7000", {}, {true, "[::1]:7000", "[::1]:7000", "::1"}},
      // The first matching entry wins; the name stays for TLS and :authority.
      {"https://grpc.melvra.test", mapping, {true, "127.0.0.1:5000", "grpc.melvra.test", "grpc.melvra.test"}},
      {"https://grpc.melvra.test:444", mapping, {true, "grpc.melvra.test:6000", "grpc.melvra.test:444", "grpc.melvra.test"}},
      {"http://other:80", {mapping[2]}, {false, "127.0.0.2:80", "other", "other"}},
  };
  for (const auto& c : cases) {
    const auto plan = plan_channel(c.url, c.connect_to);
    ASSERT_TRUE(plan) << c.url << ": " << plan.error();
    EXPECT_EQ(*plan, c.plan) << c.url;
  }
  // No scheme, two schemes other than http and https, and a URL without a host. The error has to
  // quote the endpoint as it was given.
  for (const char* bad : {"grpc.example.org", "wss://grpc.example.org", "file:///tmp/x", "https://"}) {
    const auto plan = plan_channel(bad, {});
    ASSERT_FALSE(plan) << bad;
    EXPECT_TRUE(plan.error().starts_with(std::string("invalid realtime endpoint ") + bad)) << plan.error();
  }
}

TEST(RootBundle, SystemRootsThenTheExtraOnesAndUnreadableFilesFail) {
  // The process id in the name keeps test processes that run side by side out of each other's
  // files.
  const auto folder = std::filesystem::temp_directory_path() / ("melvra-roots-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "system.pem") << "SYSTEM";
  std::ofstream(folder / "extra.pem") << "EXTRA\n";

  ChannelSettings settings;
  settings.system_roots_file = (folder / "system.pem").string();
  settings.extra_roots_files = {(folder / "extra.pem").string()};
  settings.extra_roots_pem = {"INLINE"};
  // SYSTEM has no line end and gets one, EXTRA has its own and gets no second. Without the break
  // the end marker of one PEM file and the begin marker of the next would share a line.
  EXPECT_EQ(root_bundle(settings), "SYSTEM\nEXTRA\nINLINE");

  // This replaces the readable extra file, so the system roots can still be read and the failure
  // comes from the added path alone.
  settings.extra_roots_files = {(folder / "missing.pem").string()};
  const auto missing = root_bundle(settings);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "TLS set-up failed: cannot open the root certificates " + (folder / "missing.pem").string());
  // An https channel cannot be built without its roots; an http one needs none.
  EXPECT_FALSE(create_realtime_channel("https://grpc.example.org", settings));
  // The settings still name the missing file, so success here shows that a plain http channel does
  // not read the roots at all.
  EXPECT_TRUE(create_realtime_channel("http://grpc.example.org", settings));

  // The default bundle is the system's own, and it is readable here.
  const auto system = root_bundle(default_channel_settings());
  ASSERT_TRUE(system) << system.error();
  EXPECT_NE(system->find("-----BEGIN CERTIFICATE-----"), std::string::npos);
  std::filesystem::remove_all(folder);
}

fw::Invoke realtime_invoke(fw::InvokeBody body) {
  fw::Invoke invoke;
  invoke.command = "realtime";
  invoke.body = std::move(body);
  invoke.channel_of = [](const nlohmann::json& argument) -> fw::Result<fw::Channel> {
    if (!argument.is_object() || !argument.contains("channel")) {
      return std::unexpected(std::string("invalid type: expected a channel"));
    }
    // The channel is built with an empty send function, which is enough because the test reads
    // nothing but its id.
    return fw::Channel(argument["channel"].get<std::uint64_t>(), "main", {});
  };
  return invoke;
}

TEST(RealtimeArgs, ActionRecordAndChannelWithTheArgumentTexts) {
  const nlohmann::json channel = {{"channel", 3}};
  struct Case {
    const char* name;
    nlohmann::json args;
    std::variant<std::string, RealtimeAction> expected;  // the error text, or the action read
  };
  const std::string prefix = "invalid args `action` for command `realtime`: ";
  // The JSON library turns a braced list into an object when each element is a pair starting with
  // a string, and into an array otherwise. So {"start", "t2"} is the array form, while {{"action",
  // "start"}} is an object with one key. The case "action checked first" lacks the channel as
  // well, and the error names only the action, which fixes the order of the checks.
  const Case cases[] = {
      {"start", {{"action", {{"action", "start"}, {"token", "t1"}}}, {"onEvent", channel}}, RealtimeStart{"t1"}},
      {"start, extra keys ignored",
       {{"action", {{"action", "start"}, {"token", "t1"}, {"other", 1}}}, {"onEvent", channel}},
       RealtimeStart{"t1"}},
      {"stop", {{"action", {{"action", "stop"}}}, {"onEvent", channel}}, RealtimeStop{}},
      {"stop with a token", {{"action", {{"action", "stop"}, {"token", "x"}}}, {"onEvent", channel}}, RealtimeStop{}},
      {"array form", {{"action", {"start", "t2"}}, {"onEvent", channel}}, RealtimeStart{"t2"}},
      {"start without token", {{"action", {{"action", "start"}}}, {"onEvent", channel}}, prefix + "missing field `token`"},
      {"token not text", {{"action", {{"action", "start"}, {"token", 5}}}, {"onEvent", channel}},
       prefix + "invalid type: integer `5`, expected a string"},
      {"other action", {{"action", {{"action", "pause"}}}, {"onEvent", channel}},
       prefix + "unknown variant `pause`, expected `start` or `stop`"},
      {"no action key", {{"action", {{"token", "t"}}}, {"onEvent", channel}}, prefix + "missing field `action`"},
      {"no action argument", {{"onEvent", channel}}, prefix + "command realtime missing required key action"},
      {"action checked first", {{"action", "start"}},
       prefix + "invalid type: string \"start\", expected internally tagged enum RealtimeAction"},
      {"no channel, also for stop", {{"action", {{"action", "stop"}}}},
       "invalid args `onEvent` for command `realtime`: command realtime missing required key onEvent"},
      {"channel of the wrong type", {{"action", {{"action", "stop"}}}, {"onEvent", 5}},
       "invalid args `onEvent` for command `realtime`: invalid type: expected a channel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_realtime_args(realtime_invoke(c.args));
    // A string in the variant means the read must fail with exactly this text; there is no action
    // to compare then.
    if (const auto* error = std::get_if<std::string>(&c.expected)) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), *error);
      continue;
    }
    ASSERT_TRUE(read) << read.error();
    const auto& expected = std::get<RealtimeAction>(c.expected);
    // The kinds are compared first and a mismatch ends the test, so the std::get below cannot
    // throw on the wrong alternative.
    ASSERT_EQ(read->action.index(), expected.index());
    if (const auto* start = std::get_if<RealtimeStart>(&read->action)) {
      EXPECT_EQ(start->token, std::get<RealtimeStart>(expected).token);
    }
    EXPECT_EQ(read->on_event.id(), 3U);
  }
}

}  // namespace
}  // namespace melvra::realtime

// The stream proxy's guard: the address classes, the refused names, target
// validation with a fake resolver, the connection-time host check and the
// redacted form of URLs.
#include "stream/target.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace melvra::stream {
namespace {

using Lookup = std::expected<AddressList, std::string>;

Address ip(const std::string& text) { return boost::asio::ip::make_address(text); }

// The order of the texts is kept. Tests compare whole lists and expect the first forbidden entry
// to be named, so reordering a list changes what they check.
AddressList ips(std::initializer_list<const char*> texts) {
  AddressList out;
  for (const char* text : texts) out.push_back(ip(text));
  return out;
}

// Takes the result by value because a coroutine keeps its by-value parameters in its own frame.
// With a reference, the task could outlive the caller's local and read a dead object.
core::Task<Lookup> answer(Lookup result) { co_return result; }

// A resolver with separate answers for the validation-time (blocking) lookup
// and the connection-time (async) lookup, so that a name can change its
// addresses between the two, as a rebinding name does.
struct FakeDns {
  std::map<std::string, Lookup> now;    // blocking lookup
  std::map<std::string, Lookup> later;  // async lookup; falls back to `now`
  // Held by both lookup lambdas of fake_guard while they write a log and read the tables. The
  // tests read the logs without it, after the call that filled them has returned.
  std::mutex mutex;
  // Host and port of the blocking lookups in call order, with the host exactly as the validation
  // passed it, so a test can see that it was lowercased.
  std::vector<std::pair<std::string, std::uint16_t>> lookups;
  std::vector<std::string> async_lookups;

  // A host missing from the table gives an error, while a host listed with no addresses gives a
  // successful empty list; the tests tell the two apart by their texts. It takes no lock itself,
  // so the lambdas call it with the mutex held.
  Lookup find(const std::map<std::string, Lookup>& table, const std::string& host) const {
    const auto it = table.find(host);
    return it != table.end() ? it->second : Lookup(std::unexpected("Name or service not known"));
  }
};

// Replaces only the two lookups; the address rule stays the one a new TargetGuard starts with. The
// lambdas share ownership of the FakeDns, so a guard built from a temporary, as in
// fake_guard(sample_dns()), keeps its tables alive.
TargetGuard fake_guard(const std::shared_ptr<FakeDns>& dns) {
  TargetGuard guard;
  guard.lookup = [dns](const std::string& host, std::uint16_t port) {
    const std::scoped_lock lock(dns->mutex);
    dns->lookups.emplace_back(host, port);
    return dns->find(dns->now, host);
  };
  // A plain function and not a coroutine: the lookup is logged and answered when it is called, and
  // the returned task only carries the finished result. The inner scope releases the mutex before
  // that task exists, so no lock is held across a suspension.
  guard.lookup_async = [dns](std::string host) {
    Lookup result;
    {
      const std::scoped_lock lock(dns->mutex);
      dns->async_lookups.push_back(host);
      result = dns->later.contains(host) ? dns->find(dns->later, host) : dns->find(dns->now, host);
    }
    return answer(std::move(result));
  };
  return guard;
}

// The names cover the outcomes a lookup can have: only public addresses, a forbidden one after a
// public one, two forbidden ones, and an empty list. The tests also use nowhere.example, which
// must stay out of both tables to count as unresolvable.
std::shared_ptr<FakeDns> sample_dns() {
  auto dns = std::make_shared<FakeDns>();
  dns->now = {
      {"public.example", ips({"93.184.216.34"})},
      {"two.example", ips({"93.184.216.34", "2606:2800:220:1::1"})},
      {"mixed.example", ips({"93.184.216.34", "10.0.0.5"})},
      {"v6mixed.example", ips({"2606:2800:220:1::1", "::1"})},
      {"mapped.example", ips({"::ffff:192.168.0.1"})},
      {"twobad.example", ips({"8.8.8.8", "192.168.1.1", "127.0.0.1"})},
      {"empty.example", AddressList{}},
      {"rebind.example", ips({"93.184.216.34"})},
  };
  // The only name whose two lookups differ: public when the URL is validated, loopback when the
  // connection is made.
  dns->later = {{"rebind.example", ips({"127.0.0.1"})}};
  return dns;
}

TEST(ForbiddenIp, RangeEdgesOfBothFamilies) {
  const std::pair<const char*, bool> cases[] = {
      // IPv4: the first and last address of each range and their neighbours.
      {"0.0.0.0", true}, {"0.0.0.1", false}, {"0.255.255.255", false},
      {"9.255.255.255", false}, {"10.0.0.0", true}, {"10.255.255.255", true}, {"11.0.0.0", false},
      {"100.63.255.255", false}, {"100.64.0.0", true}, {"100.127.255.255", true}, {"100.128.0.0", false},
      {"126.255.255.255", false}, {"127.0.0.0", true}, {"127.0.0.2", true}, {"127.255.255.255", true},
      {"128.0.0.0", false},
      {"169.253.255.255", false}, {"169.254.0.0", true}, {"169.254.255.255", true}, {"169.255.0.0", false},
      {"172.15.255.255", false}, {"172.16.0.0", true}, {"172.31.255.255", true}, {"172.32.0.0", false},
      {"192.0.1.255", false}, {"192.0.2.0", true}, {"192.0.2.255", true}, {"192.0.3.0", false},
      {"192.167.255.255", false}, {"192.168.0.0", true}, {"192.168.255.255", true}, {"192.169.0.0", false},
      {"198.51.99.255", false}, {"198.51.100.0", true}, {"198.51.100.255", true}, {"198.51.101.0", false},
      {"203.0.112.255", false}, {"203.0.113.0", true}, {"203.0.113.255", true}, {"203.0.114.0", false},
      {"224.0.0.1", false}, {"240.0.0.1", false}, {"255.255.255.254", false}, {"255.255.255.255", true},
      {"8.8.8.8", false}, {"198.18.0.10", false},
      // IPv6.
      {"::", true}, {"::1", true}, {"::2", false},
      {"feff:ffff::", false}, {"ff00::", true}, {"ff02::1", true}, {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"fbff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false}, {"fc00::", true},
      {"fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"fe7f:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false}, {"fe80::", true},
      {"febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true}, {"fec0::1", false},
      {"2001:db8::1", false}, {"2606:4700:4700::1111", false},
      // The IPv4-mapped and IPv4-compatible forms take the class of the IPv4
      // address they carry; with any other 16 bits in front they do not.
      {"::ffff:127.0.0.1", true}, {"::ffff:192.168.1.1", true}, {"::ffff:0.0.0.0", true},
      {"::ffff:255.255.255.255", true}, {"::ffff:8.8.8.8", false}, {"::ffff:172.32.0.1", false},
      {"::10.0.0.1", true}, {"::127.0.0.1", true}, {"::169.254.9.9", true}, {"::8.8.8.8", false},
      {"::fffe:127.0.0.1", false}, {"::1:ffff:127.0.0.1", false}, {"1::ffff:127.0.0.1", false},
  };
  for (const auto& [text, forbidden] : cases) EXPECT_EQ(is_forbidden_ip(ip(text)), forbidden) << text;

  // A zone does not change the class.
  EXPECT_TRUE(is_forbidden_ip(Address(boost::asio::ip::address_v6(ip("fe80::1").to_v6().to_bytes(), 3))));
}

// A suffix needs a label in front of it: "nas.lan" is refused but "lan" is not, and
// "router.home.arpa" is refused but "home.arpa" is not. Of the bare names in the table, only
// "localhost" is refused by itself.
TEST(RefusedHostName, NamesSuffixesCaseAndOneTrailingDot) {
  const std::pair<const char*, bool> cases[] = {
      {"localhost", true}, {"LOCALHOST", true}, {"LocalHost.", true}, {"app.localhost", true},
      {"printer.local", true}, {"PRINTER.LOCAL.", true}, {"db.svc.internal", true}, {"nas.lan", true},
      {"router.home.arpa", true}, {"Router.Home.Arpa.", true},
      // Only one dot goes; a second leaves a name no resolver maps to localhost.
      {"localhost..", false},
      // The suffixes are whole labels.
      {"notlocalhost", false}, {"mylocal", false}, {"home.arpa", false}, {"lan", false}, {"internal", false},
      {"local", false}, {"localhost.example.com", false}, {"printer.local.example", false},
      {"example.com", false}, {"", false}, {".", false},
  };
  for (const auto& [name, refused] : cases) EXPECT_EQ(is_refused_host_name(name), refused) << name;
}

constexpr const char* kScheme = "Invalid URL scheme: only http and https are allowed";
constexpr const char* kName = "Access to localhost and internal hostnames is prohibited";
// Expected when the host in the URL is itself an address; kResolves is expected when the address
// came out of a lookup. The two texts show which step refused the target.
constexpr const char* kLiteral = "Access to private or local IP addresses is prohibited";
constexpr const char* kResolves = "Host resolves to a private or loopback IP address";
constexpr const char* kPasses = "";
constexpr const char* kNoUrl = "<not a URL>";

// The refusal for a URL text, "" when it passes, kNoUrl when the URL parser
// already refuses the text (the handler answers that on its own).
std::string verdict(const std::string& text, const TargetGuard& guard) {
  // Parsing comes first because the validation works on the parsed URL. Number spellings, percent
  // escapes and letter case are therefore already settled when the guard sees the host.
  const auto url = core::url::parse(text);
  if (!url) return kNoUrl;
  // The validation returns no value for a permitted target, which becomes "" and equals kPasses. A
  // refusal with an empty text would look like a pass, so refusal texts must not be empty.
  return validate_stream_target(*url, guard).value_or("");
}

TEST(ValidateStreamTarget, RefusalsInStepOrder) {
  const auto dns = sample_dns();
  const auto guard = fake_guard(dns);
  const std::pair<const char*, const char*> cases[] = {
      // The scheme comes first, whatever the host.
      {"ftp://public.example/a.mp3", kScheme}, {"ws://public.example/", kScheme}, {"wss://public.example/", kScheme},
      {"file:///etc/passwd", kScheme}, {"data:audio/mpeg;base64,AAAA", kScheme}, {"ftp://127.0.0.1/", kScheme},
      {"javascript:alert(1)", kScheme}, {"gopher://localhost/", kScheme},
      // Names, in any case and with one trailing dot.
      {"http://localhost/", kName}, {"http://LOCALHOST:8080/x", kName}, {"https://localhost./", kName},
      {"https://Printer.LOCAL/a.mp3", kName}, {"http://svc.internal./x", kName}, {"http://nas.lan/", kName},
      {"http://router.home.arpa/", kName}, {"http://user:pw@app.localhost/", kName},
      // Every spelling the parser reads as a forbidden IPv4 address.
      {"http://127.0.0.1/", kLiteral}, {"http://127.0.0.2/", kLiteral}, {"http://10.255.255.255/", kLiteral},
      {"http://172.31.0.1/", kLiteral}, {"http://100.127.255.255/", kLiteral}, {"http://169.254.1.1/", kLiteral},
      {"http://0.0.0.0/", kLiteral}, {"http://192.168.1.1:8080/", kLiteral}, {"http://2130706433/", kLiteral},
      {"http://0x7f.1/", kLiteral}, {"http://0X7F.0.0.1/", kLiteral}, {"http://0x7f000001/", kLiteral},
      {"http://0177.0.0.1/", kLiteral}, {"http://017700000001/", kLiteral}, {"http://127.1/", kLiteral},
      {"http://127.0.1/", kLiteral}, {"http://127.0.0.1./", kLiteral}, {"http://0/", kLiteral},
      {"http://%31%32%37.0.0.1/", kLiteral}, {"http://public.example@127.0.0.1/", kLiteral},
      {"http://127.0.0.1#@public.example/", kLiteral}, {"http://0xa9.0xfe.1.1/", kLiteral},
      // Bracketed IPv6 literals, in every spelling of the forbidden forms.
      {"http://[::1]/", kLiteral}, {"http://[0:0:0:0:0:0:0:1]:8080/", kLiteral}, {"http://[::]/", kLiteral},
      {"http://[fe80::1]/", kLiteral}, {"http://[FD00::1]/", kLiteral}, {"http://[ff02::1]/", kLiteral},
      {"http://[::ffff:192.168.1.1]/", kLiteral}, {"http://[::ffff:c0a8:101]/", kLiteral},
      {"http://[::ffff:127.0.0.1]/", kLiteral}, {"http://[::10.0.0.1]/", kLiteral}, {"http://[::a00:1]/", kLiteral},
      // A zone is no part of a URL's host: the parser refuses it.
      {"http://[fe80::1%25eth0]/", kNoUrl},
      // Literals outside the ranges pass without any lookup.
      {"http://172.32.0.1/", kPasses}, {"http://100.128.0.1/", kPasses}, {"http://0.1.2.3/", kPasses},
      {"http://224.0.0.1/", kPasses}, {"http://8.8.8.8/", kPasses}, {"http://[::ffff:8.8.8.8]/", kPasses},
      {"http://[2001:db8::1]/", kPasses}, {"http://[fec0::1]/", kPasses},
      // Names go through the resolver: one forbidden address refuses the target.
      {"https://public.example/a.mp3", kPasses}, {"https://two.example/", kPasses},
      {"https://mixed.example/a.mp3", kResolves}, {"https://v6mixed.example/", kResolves},
      {"http://mapped.example/", kResolves}, {"http://twobad.example/", kResolves},
      {"HTTPS://MIXED.Example/", kResolves},
      // An unresolvable name, or one without addresses, passes here and fails
      // when the connection is made.
      {"https://nowhere.example/a.mp3", kPasses}, {"https://empty.example/", kPasses},
  };
  // The left side is a std::string, so the comparison with the const char* constants is by content
  // and not by pointer.
  for (const auto& [text, expected] : cases) EXPECT_EQ(verdict(text, guard), expected) << text;

  // No literal reached the resolver.
  for (const auto& [host, port] : dns->lookups) {
    // This also catches refused names such as "localhost" or "nas.lan", since the names meant for
    // the resolver end in ".example".
    EXPECT_TRUE(host.ends_with(".example")) << host;
  }
  // Validation uses the blocking lookup alone; the async one belongs to the connection-time check.
  EXPECT_TRUE(dns->async_lookups.empty());
}

TEST(ValidateStreamTarget, LooksUpTheParsedHostWithTheEffectivePort) {
  const auto dns = sample_dns();
  const auto guard = fake_guard(dns);
  // Without a port in the URL the scheme decides, 80 or 443. An explicit port wins even when it
  // belongs to the other scheme, as in https with 80, and an explicit 0 is passed on instead of
  // being replaced by the default.
  const std::pair<const char*, std::uint16_t> cases[] = {
      {"http://public.example/", 80}, {"https://public.example/", 443}, {"http://Public.Example:8443/", 8443},
      {"https://public.example:443/", 443}, {"https://public.example:80/", 80}, {"http://public.example:0/", 0},
  };
  for (const auto& [text, port] : cases) {
    // Emptied for each row, so that the count of one below speaks of this URL alone.
    dns->lookups.clear();
    EXPECT_EQ(verdict(text, guard), "") << text;
    // Must be an ASSERT, because the next lines index the first entry, which does not exist when
    // no lookup was made.
    ASSERT_EQ(dns->lookups.size(), 1U) << text;
    EXPECT_EQ(dns->lookups[0].first, "public.example") << text;
    EXPECT_EQ(dns->lookups[0].second, port) << text;
  }
}

TEST(ValidateStreamTarget, EveryAddressGoesThroughTheGuardsRule) {
  const auto dns = sample_dns();
  auto guard = fake_guard(dns);
  // A handler test that runs its origin on loopback lets everything through.
  guard.forbidden = [](const Address&) { return false; };
  EXPECT_EQ(verdict("http://127.0.0.1:8080/a.mp3", guard), "");
  EXPECT_EQ(verdict("http://[::1]/", guard), "");
  EXPECT_EQ(verdict("http://mixed.example/", guard), "");
  // The name rule is not the address rule: it still holds.
  EXPECT_EQ(verdict("http://localhost:8080/", guard), kName);

  guard.forbidden = [](const Address& address) { return address == ip("93.184.216.34"); };
  EXPECT_EQ(verdict("http://public.example/", guard), kResolves);
  EXPECT_EQ(verdict("http://93.184.216.34/", guard), kLiteral);
  EXPECT_EQ(verdict("http://10.0.0.1/", guard), "");
}

// check_stream_host is a coroutine and needs a runtime to drive it. One runtime serves the whole
// suite, and the tests share nothing else: each builds its own guard.
class CheckStreamHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto created = core::Runtime::create({.workers = 1});
    // A failed ASSERT leaves this function at once, so the line below does not take a value out of
    // a failed result.
    ASSERT_TRUE(created) << created.error();
    runtime_ = std::move(*created);
  }
  static void TearDownTestSuite() { runtime_.reset(); }

  // Blocks until the task has finished, so the references to the name and the guard stay valid
  // throughout and the lookup log is complete when it returns.
  static std::expected<AddressList, HostCheckError> check(const std::string& name, const TargetGuard& guard) {
    return runtime_->block_on(check_stream_host(name, guard));
  }

  static inline std::unique_ptr<core::Runtime> runtime_;
};

constexpr auto kDenied = HostCheckFailure::permission_denied;
constexpr auto kNotFound = HostCheckFailure::not_found;

TEST_F(CheckStreamHost, RefusalsAndTheirTexts) {
  const auto dns = sample_dns();
  const auto guard = fake_guard(dns);
  struct Case {
    const char* name;
    HostCheckFailure kind;
    const char* text;
  };
  const Case cases[] = {
      {"localhost", kDenied, kName},
      {"LOCALHOST.", kDenied, kName},
      {"db.Internal", kDenied, kName},
      {"127.0.0.1", kDenied, "SSRF blocked: IP 127.0.0.1 is private or loopback"},
      {"10.1.2.3", kDenied, "SSRF blocked: IP 10.1.2.3 is private or loopback"},
      {"::1", kDenied, "SSRF blocked: IP ::1 is private or loopback"},
      {"[::1]", kDenied, "SSRF blocked: IP ::1 is private or loopback"},
      {"[FE80::1]", kDenied, "SSRF blocked: IP fe80::1 is private or loopback"},
      {"::ffff:192.168.1.1", kDenied, "SSRF blocked: IP ::ffff:192.168.1.1 is private or loopback"},
      // The first forbidden address fails the whole list, named as given.
      {"mixed.example", kDenied, "SSRF/DNS-Rebinding blocked: mixed.example resolved to private/loopback IP 10.0.0.5"},
      {"v6mixed.example", kDenied, "SSRF/DNS-Rebinding blocked: v6mixed.example resolved to private/loopback IP ::1"},
      {"twobad.example", kDenied,
       "SSRF/DNS-Rebinding blocked: twobad.example resolved to private/loopback IP 192.168.1.1"},
      {"mapped.example", kDenied,
       "SSRF/DNS-Rebinding blocked: mapped.example resolved to private/loopback IP ::ffff:192.168.0.1"},
      {"empty.example", kNotFound, "No IP address found for empty.example"},
      // The resolver's own error goes on unchanged.
      {"nowhere.example", kNotFound, "Name or service not known"},
  };
  for (const auto& c : cases) {
    const auto result = check(c.name, guard);
    // Stops before error() is read, which is undefined behaviour on a result that holds a value.
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind, c.kind) << c.name;
    EXPECT_EQ(result.error().text, c.text) << c.name;
  }
  // Literals and refused names never reach the resolver.
  EXPECT_EQ(dns->async_lookups,
            (std::vector<std::string>{"mixed.example", "v6mixed.example", "twobad.example", "mapped.example",
                                      "empty.example", "nowhere.example"}));
  EXPECT_TRUE(dns->lookups.empty());
}

TEST_F(CheckStreamHost, PermittedNamesAndLiteralsKeepResolutionOrder) {
  const auto dns = sample_dns();
  const auto guard = fake_guard(dns);
  const std::pair<const char*, AddressList> cases[] = {
      {"public.example", ips({"93.184.216.34"})},
      {"two.example", ips({"93.184.216.34", "2606:2800:220:1::1"})},
      {"8.8.8.8", ips({"8.8.8.8"})},
      {"[2001:db8::1]", ips({"2001:db8::1"})},
      {"2606:4700:4700::1111", ips({"2606:4700:4700::1111"})},
      {"::ffff:8.8.8.8", ips({"::ffff:8.8.8.8"})},
  };
  for (const auto& [name, addresses] : cases) {
    const auto result = check(name, guard);
    // The message after the assertion is evaluated only when it fails, so error() is not read on a
    // successful result.
    ASSERT_TRUE(result) << name << ": " << result.error().text;
    EXPECT_EQ(*result, addresses) << name;
  }
  EXPECT_EQ(dns->async_lookups, (std::vector<std::string>{"public.example", "two.example"}));
}

TEST_F(CheckStreamHost, ZonedLiteralIsJudgedByItsAddress) {
  const auto guard = fake_guard(sample_dns());
  const auto result = check("fe80::1%1", guard);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, kDenied);
  // The text is compared only up to the "%", because a zone on a link-local address can be printed
  // as an interface name, which differs between machines.
  EXPECT_TRUE(result.error().text.starts_with("SSRF blocked: IP fe80::1%")) << result.error().text;
}

TEST_F(CheckStreamHost, NameThatRebindsAfterValidationIsRefusedAtConnection) {
  const auto dns = sample_dns();
  const auto guard = fake_guard(dns);
  const auto url = core::url::parse("https://rebind.example/a.mp3");
  ASSERT_TRUE(url);
  EXPECT_EQ(validate_stream_target(*url, guard), std::nullopt);

  // The same name and guard, but the async lookup reads `later` and gets 127.0.0.1. The refusal
  // depends on the connection check resolving the name again instead of relying on the earlier
  // verdict.
  const auto result = check("rebind.example", guard);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, kDenied);
  EXPECT_EQ(result.error().text, "SSRF/DNS-Rebinding blocked: rebind.example resolved to private/loopback IP 127.0.0.1");
}

TEST_F(CheckStreamHost, UsesTheGuardsAddressRule) {
  auto guard = fake_guard(sample_dns());
  guard.forbidden = [](const Address&) { return false; };
  const auto literal = check("127.0.0.1", guard);
  ASSERT_TRUE(literal);
  EXPECT_EQ(*literal, ips({"127.0.0.1"}));
  const auto mixed = check("mixed.example", guard);
  ASSERT_TRUE(mixed);
  EXPECT_EQ(*mixed, ips({"93.184.216.34", "10.0.0.5"}));
  // Names are refused whatever the address rule says.
  EXPECT_FALSE(check("localhost", guard));
}

// The real resolvers on numeric names only: nothing leaves the machine.
TEST_F(CheckStreamHost, SystemGuardResolvesLooseNumericSpellingsAndRefusesThem) {
  const auto guard = TargetGuard::system();
  // Given as bare names, these spellings are not taken as literals and go to the system resolver,
  // which reads them as 127.0.0.1. Hence the text for a resolved name, with the spelling as given;
  // inside a URL the parser converts them first, and the refusal is kLiteral.
  for (const char* name : {"2130706433", "127.1", "0x7f.1"}) {
    const auto result = check(name, guard);
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().kind, kDenied) << name;
    EXPECT_EQ(result.error().text,
              std::string("SSRF/DNS-Rebinding blocked: ") + name + " resolved to private/loopback IP 127.0.0.1");
  }

  const auto blocking = guard.lookup("127.0.0.1", 80);
  ASSERT_TRUE(blocking) << blocking.error();
  // Comparing the whole list also requires the address to appear exactly once, so repeated entries
  // from the system resolver would fail here.
  EXPECT_EQ(*blocking, ips({"127.0.0.1"}));
  const auto blocking_v6 = guard.lookup("::1", 443);
  ASSERT_TRUE(blocking_v6) << blocking_v6.error();
  EXPECT_EQ(*blocking_v6, ips({"::1"}));
  // Checks that the system guard comes with a working address rule, one that refuses loopback and
  // lets a public address through.
  EXPECT_TRUE(guard.forbidden(ip("127.0.0.1")));
  EXPECT_FALSE(guard.forbidden(ip("8.8.8.8")));
}

}  // namespace
}  // namespace melvra::stream

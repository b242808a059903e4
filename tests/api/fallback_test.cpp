// The domain fallback's rules on their own: which URLs are tried in which
// order, how failures and answers move the process-wide memory, and which
// transport errors allow the switch.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "api/fallback.h"
#include "config/domains.h"
#include "core/clock.h"
#include "support/fake_backend.h"

namespace melvra::api {
namespace {

// The program reads its domains once: the fake backend's defaults, set
// before any test asks.
const bool kDomainsSet = [] {
  const test::FakeBackendOptions defaults;
  ::setenv("MELVRA_TEST_PRIMARY_DOMAIN", defaults.primary_domain.c_str(), 1);
  ::setenv("MELVRA_TEST_FALLBACK_DOMAIN", defaults.fallback_domain.c_str(), 1);
  return true;
}();

using Strings = std::vector<std::string>;

class FallbackTest : public ::testing::Test {
 protected:
  FallbackTest() {
    reset_api_fallback();
    // A clock the test moves by hand.
    clock_.emplace([this] { return now_; });
  }
  ~FallbackTest() override { reset_api_fallback(); }

  void advance(std::chrono::seconds by) { now_ += by; }

  core::clock::TimePoint now_{std::chrono::seconds(1'700'000'000)};
  std::optional<core::clock::Override> clock_;
};

TEST_F(FallbackTest, DomainsAreTheTestDomains) {
  ASSERT_TRUE(kDomainsSet);
  // Every other test here depends on this; a build without test hooks cannot run them.
  ASSERT_EQ(config::domains::primary_domain(), "melvra.test");
  ASSERT_EQ(config::domains::fallback_domain(), "melvra-fallback.test");
}

TEST_F(FallbackTest, HostClasses) {
  struct Case {
    const char* host;
    bool backend;
    bool primary;
  };
  for (const auto& c : std::vector<Case>{{"melvra.test", true, true},
                                         {"api.melvra.test", true, true},
                                         {"a.b.melvra.test", true, true},
                                         {"melvra-fallback.test", true, false},
                                         {"media.melvra-fallback.test", true, false},
                                         {"xmelvra.test", false, false},
                                         {"api.melvra.test.evil.net", false, false},
                                         {"test", false, false},
                                         {"", false, false}}) {
    EXPECT_EQ(is_api_domain_host(c.host), c.backend) << c.host;
    EXPECT_EQ(is_primary_api_host(c.host), c.primary) << c.host;
  }
}

TEST_F(FallbackTest, SwapKeepsEverythingButTheDomain) {
  struct Case {
    const char* url;
    std::optional<std::string> swapped;
  };
  for (const auto& c : std::vector<Case>{
           {"https://api.melvra.test/users/me", "https://api.melvra-fallback.test/users/me"},
           {"https://api.melvra-fallback.test/users/me", "https://api.melvra.test/users/me"},
           {"https://melvra.test/", "https://melvra-fallback.test/"},
           {"https://a.b.api.melvra.test:8443/x?q=%20a#top", "https://a.b.api.melvra-fallback.test:8443/x?q=%20a#top"},
           {"https://user:pw@API.Melvra.test/x", "https://user:pw@api.melvra-fallback.test/x"},
           {"https://example.org/x", std::nullopt},
           {"https://api.melvra.test.evil.net/x", std::nullopt},
           {"not a url", std::nullopt},
           {"mailto:someone@melvra.test", std::nullopt}}) {
    EXPECT_EQ(swap_api_domain(c.url), c.swapped) << c.url;
  }
}

TEST_F(FallbackTest, CandidatesPutThePrimaryFirstUntilASwitch) {
  EXPECT_EQ(api_url_candidates("https://api.melvra.test/a?b=1"),
            (Strings{"https://api.melvra.test/a?b=1", "https://api.melvra-fallback.test/a?b=1"}));
  // A fallback-domain URL is still tried on the primary domain first.
  EXPECT_EQ(api_url_candidates("https://media.melvra-fallback.test/c"),
            (Strings{"https://media.melvra.test/c", "https://media.melvra-fallback.test/c"}));
  // Anything else is tried once, as it stands.
  for (const char* url : {"https://example.org/x", "http://127.0.0.1:9/x", "::not a url::", "/relative"})
    EXPECT_EQ(api_url_candidates(url), Strings{url}) << url;
}

TEST_F(FallbackTest, MemoryAcrossCalls) {
  const std::string primary = "https://api.melvra.test/x";
  const std::string fallback = "https://api.melvra-fallback.test/x";

  // Failures outside the primary domain change nothing.
  mark_api_fallback("https://example.org/x");
  mark_api_fallback(fallback);
  EXPECT_EQ(api_fallback_state(), FallbackState{});
  EXPECT_EQ(api_url_candidates(primary).front(), primary);

  mark_api_fallback(primary);
  EXPECT_EQ(api_fallback_state(), (FallbackState{true, 1'700'000'000 + 900}));
  EXPECT_EQ(api_url_candidates(primary), (Strings{fallback, primary}));
  EXPECT_EQ(api_url_candidates("https://media.melvra.test/y").front(), "https://media.melvra-fallback.test/y");

  // Answers from the fallback domain keep it first, long after the hold time.
  record_api_success(fallback);
  advance(std::chrono::seconds(5'000));
  EXPECT_EQ(api_url_candidates(primary).front(), fallback);

  // An answer kept from the primary domain clears the memory at once.
  record_api_success(primary);
  EXPECT_EQ(api_fallback_state(), FallbackState{});
  EXPECT_EQ(api_url_candidates(primary).front(), primary);

  // Answers from other hosts change nothing.
  mark_api_fallback(primary);
  record_api_success("https://example.org/x");
  EXPECT_TRUE(api_fallback_state().active);
}

TEST_F(FallbackTest, RetryableErrors) {
  using net::Error;
  using net::ErrorKind;
  using net::ErrorPhase;
  const std::string url = "https://api.melvra.test/x";
  struct Case {
    Error error;
    bool retryable;
  };
  const std::vector<Case> cases{
      {Error(ErrorKind::connect, ErrorPhase::connecting, url, {"Failed to connect to api.melvra.test port 443"}), true},
      {Error(ErrorKind::connect, ErrorPhase::connecting, url, {"SSL certificate problem: unable to get local issuer"}),
       true},
      {Error(ErrorKind::timeout, ErrorPhase::sending, url, {"operation timed out"}), true},
      {Error(ErrorKind::timeout, ErrorPhase::body, url, {"operation timed out"}), true},
      // Neither kind: decided by the words of the text.
      {Error(ErrorKind::request, ErrorPhase::sending, url, {"Recv failure: Connection reset by peer"}), true},
      {Error(ErrorKind::request, ErrorPhase::sending, url, {"DNS cache entry vanished"}), true},
      {Error(ErrorKind::request, ErrorPhase::sending, url, {"Resource Temporarily Unavailable"}), true},
      {Error(ErrorKind::body, ErrorPhase::body, url, {"transfer Timed Out in the middle"}), true},
      {Error(ErrorKind::request, ErrorPhase::sending, url, {"Empty reply from server"}), false},
      {Error::builder("invalid HTTP header value", url), false},
      {Error(ErrorKind::redirect, ErrorPhase::redirect, url, {"too many redirects"}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_retryable_error(c.error), c.retryable) << c.error.text();
}

}  // namespace
}  // namespace melvra::api

// The stream proxy end to end: the real program, through the headless driver,
// with its real guard, fetching from a real origin (nginx) that lives in a
// private network namespace on a public-looking address. A page's fetches are
// made with libcurl, a listener's playback with gst-play.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/drive.h"
#include "support/media_fixtures.h"
#include "support/netns_origin.h"
#include "support/run_command.h"

namespace melvra {
namespace {

using test::Drive;
using test::Json;
using test::MediaLibrary;
using test::NetnsOrigin;
using test::OriginRequest;
using namespace std::chrono_literals;

// ---- a page's fetch ---------------------------------------------------------

struct Fetched {
  long status = 0;
  // Names in lower case; a repeated header keeps its last value.
  std::map<std::string, std::string> headers;
  std::string body;
  std::string error;

  std::string header(const std::string& name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? std::string("(none)") : found->second;
  }
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<Fetched*>(out)->body.append(data, size * count);
  return size * count;
}

std::size_t append_header(char* data, std::size_t size, std::size_t count, void* out) {
  auto* fetched = static_cast<Fetched*>(out);
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.starts_with("HTTP/")) fetched->headers.clear();
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    fetched->headers[name] = value;
  }
  return size * count;
}

// One request, as a page's fetch or a media element would make it: no proxy,
// no redirects followed, a deadline.
Fetched fetch(const std::string& url, const std::vector<std::string>& headers = {}, bool head = false) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Fetched fetched;
  CURL* easy = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& header : headers) list = curl_slist_append(list, header.c_str());
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(easy, CURLOPT_NOBODY, head ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &fetched);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, append_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &fetched);
  if (const CURLcode code = curl_easy_perform(easy); code != CURLE_OK) fetched.error = curl_easy_strerror(code);
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &fetched.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(easy);
  return fetched;
}

// ---- a listener on 127.0.0.1 that nothing may reach ------------------------

// The loopback address the origin's redirects point at. Connections complete
// in the kernel's backlog without an accept, so `contacted` sees any attempt.
class LoopbackTrap {
 public:
  LoopbackTrap() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot open the loopback listener");
    }
    port_ = ntohs(address.sin_port);
  }
  ~LoopbackTrap() { ::close(fd_); }
  LoopbackTrap(const LoopbackTrap&) = delete;
  LoopbackTrap& operator=(const LoopbackTrap&) = delete;

  std::uint16_t port() const { return port_; }
  bool contacted() const {
    const int accepted = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) return false;
    ::close(accepted);
    return true;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// ---- the world every test of this file shares -------------------------------

struct World {
  MediaLibrary media;
  LoopbackTrap trap;
  NetnsOrigin origin;

  World()
      : origin(media.root(),
               {
                   {"/loopback.mp3", fmt::format("http://127.0.0.1:{}/a.mp3", trap.port())},
                   {"/localhost.mp3", fmt::format("http://localhost:{}/a.mp3", trap.port())},
                   // Relative: nginx makes it absolute on the origin's own address.
                   {"/moved.mp3", "/a.mp3"},
               }) {}
};

class StreamProxyEndToEnd : public ::testing::Test {
 protected:
  // The origin and the media are made once per test process; under ctest each
  // test is its own process and so has its own namespace.
  static void SetUpTestSuite() {
    if (world_ || !setup_error_.empty()) return;
    if (auto reason = NetnsOrigin::unavailable_reason()) {
      setup_error_ = *reason;
      return;
    }
    try {
      world_ = std::make_unique<World>();
    } catch (const std::exception& error) {
      setup_error_ = error.what();
    }
  }
  static void TearDownTestSuite() { world_.reset(); }

  void SetUp() override {
    // No origin is a failure, never a skip: CI runs as root and has `ip netns`.
    ASSERT_TRUE(setup_error_.empty()) << "cannot run the stream proxy end to end: " << setup_error_;
    drive_ = std::make_unique<Drive>();
    const Json ready = drive_->wait_ready();
    ASSERT_TRUE(ready["ready"]["stream_port"].is_number_unsigned()) << ready.dump();
    port_ = ready["ready"]["stream_port"].get<std::uint16_t>();
    world_->origin.clear_requests();
  }

  // The proxy's address for a target, written as the page writes it.
  std::string proxied(const std::string& target) const {
    return fmt::format("http://127.0.0.1:{}/stream?url={}", port_, target);
  }
  // The form a rewritten playlist line has for an origin path.
  std::string rewritten(const std::string& path) const {
    std::string encoded_path;
    for (const char c : path) encoded_path += c == '/' ? std::string("%2F") : std::string(1, c);
    return proxied(fmt::format("http%3A%2F%2F{}{}", origin().address(), encoded_path));
  }

  static MediaLibrary& media() { return world_->media; }
  static NetnsOrigin& origin() { return world_->origin; }
  static LoopbackTrap& trap() { return world_->trap; }

  static inline std::unique_ptr<World> world_;
  static inline std::string setup_error_;
  std::unique_ptr<Drive> drive_;
  std::uint16_t port_ = 0;
};

bool has_request(const std::vector<OriginRequest>& seen, const std::string& method, const std::string& path,
                 int status, const std::optional<std::string>& range) {
  return std::ranges::any_of(seen, [&](const OriginRequest& r) {
    return r.method == method && r.path == path && r.status == status && r.range == range;
  });
}

std::string describe(const std::vector<OriginRequest>& seen) {
  std::string text = "origin saw:";
  for (const auto& r : seen) {
    text += fmt::format("\n  {} {} {} range={} bytes={}", r.method, r.path, r.status, r.range.value_or("-"),
                        r.bytes_sent);
  }
  return text;
}

TEST_F(StreamProxyEndToEnd, ServesTheFileByteForByteWithRangesAndCors) {
  const std::string file = media().bytes(MediaLibrary::kMp3);
  const std::size_t size = file.size();
  const std::string url = proxied(origin().url(MediaLibrary::kMp3));

  const Fetched whole = fetch(url);
  ASSERT_EQ(whole.error, "");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), size);
  EXPECT_TRUE(whole.body == file) << "the body differs from the origin's file";
  EXPECT_EQ(whole.header("content-type"), "audio/mpeg");
  EXPECT_EQ(whole.header("content-length"), std::to_string(size));
  EXPECT_EQ(whole.header("accept-ranges"), "bytes");
  // A media element on the app's page reads these.
  EXPECT_EQ(whole.header("access-control-allow-origin"), "*");
  EXPECT_EQ(whole.header("access-control-allow-methods"), "GET, HEAD, OPTIONS");
  EXPECT_EQ(whole.header("access-control-expose-headers"), "Content-Range, Content-Length, Accept-Ranges");

  struct RangeCase {
    std::string range;
    long status;
    std::string content_range;
    std::string body;  // for a 206
  };
  const RangeCase cases[] = {
      {"bytes=0-99", 206, fmt::format("bytes 0-99/{}", size), file.substr(0, 100)},
      {"bytes=1000-", 206, fmt::format("bytes 1000-{}/{}", size - 1, size), file.substr(1000)},
      {"bytes=-500", 206, fmt::format("bytes {}-{}/{}", size - 500, size - 1, size), file.substr(size - 500)},
      // Past the end: the origin's refusal passes through.
      {fmt::format("bytes={}-", size), 416, fmt::format("bytes */{}", size), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    const Fetched part = fetch(url, {"Range: " + c.range});
    ASSERT_EQ(part.error, "");
    EXPECT_EQ(part.status, c.status);
    EXPECT_EQ(part.header("content-range"), c.content_range);
    EXPECT_EQ(part.header("access-control-allow-origin"), "*");
    if (c.status == 206) {
      EXPECT_EQ(part.header("content-length"), std::to_string(c.body.size()));
      EXPECT_EQ(part.body.size(), c.body.size());
      EXPECT_TRUE(part.body == c.body) << "the partial body differs from the file's bytes";
    }
  }

  const Fetched head = fetch(url, {}, /*head=*/true);
  ASSERT_EQ(head.error, "");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), std::to_string(size));
  EXPECT_EQ(head.body, "");

  // Each Range went upstream as the page wrote it, and HEAD stayed HEAD.
  const auto seen = origin().wait_for_requests([&](const std::vector<OriginRequest>& all) {
    return all.size() >= std::size(cases) + 2;
  });
  EXPECT_TRUE(has_request(seen, "GET", MediaLibrary::kMp3, 200, std::nullopt)) << describe(seen);
  for (const auto& c : cases) {
    EXPECT_TRUE(has_request(seen, "GET", MediaLibrary::kMp3, static_cast<int>(c.status), c.range))
        << c.range << "\n" << describe(seen);
  }
  EXPECT_TRUE(has_request(seen, "HEAD", MediaLibrary::kMp3, 200, std::nullopt)) << describe(seen);
}

TEST_F(StreamProxyEndToEnd, RewritesHlsPlaylistsToPointBackAtTheProxy) {
  // Every URI line becomes a proxy URL of the absolute segment address; the
  // tags stay as they are.
  const std::string original = test::read_file(media().file(MediaLibrary::kPlaylist));
  std::string expected;
  std::size_t start = 0;
  while (start < original.size()) {
    auto end = original.find('\n', start);
    if (end == std::string::npos) end = original.size();
    const std::string line = original.substr(start, end - start);
    if (!expected.empty()) expected += '\n';
    expected += line.empty() || line.starts_with('#') ? line : rewritten("/hls/" + line);
    start = end + 1;
  }

  // The page may hand the target over plain or percent-encoded.
  const std::string targets[] = {
      origin().url(MediaLibrary::kPlaylist),
      fmt::format("http%3A%2F%2F{}%2Fhls%2Fa.m3u8", origin().address()),
  };
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    const Fetched playlist = fetch(proxied(target));
    ASSERT_EQ(playlist.error, "");
    EXPECT_EQ(playlist.status, 200);
    EXPECT_EQ(playlist.header("content-type"), "application/vnd.apple.mpegurl");
    EXPECT_EQ(playlist.header("access-control-allow-origin"), "*");
    EXPECT_EQ(playlist.body, expected);
  }

  // A rewritten segment URL, fetched as a player would, is that segment.
  const std::string segment = "/hls/" + media().segments().at(2);
  const Fetched bytes = fetch(rewritten(segment));
  ASSERT_EQ(bytes.error, "");
  EXPECT_EQ(bytes.status, 200);
  EXPECT_EQ(bytes.header("content-type"), "video/mp2t");
  const std::string file = media().bytes(segment);
  EXPECT_EQ(bytes.body.size(), file.size());
  EXPECT_TRUE(bytes.body == file) << "the segment differs from the origin's file";

  const auto seen =
      origin().wait_for_requests([&](const std::vector<OriginRequest>& all) { return all.size() >= 3; });
  EXPECT_TRUE(has_request(seen, "GET", segment, 200, std::nullopt)) << describe(seen);
}

TEST_F(StreamProxyEndToEnd, GuardRefusesLoopbackTargetsAndRedirectsThere) {
  const std::string trap_file = fmt::format("{}/a.mp3", trap().port());
  const std::string private_ip = "Access to private or local IP addresses is prohibited";
  const std::string local_name = "Access to localhost and internal hostnames is prohibited";
  struct GuardCase {
    const char* what;
    std::string target;
    long status;
    std::string body;
  };
  const GuardCase cases[] = {
      {"origin redirects to 127.0.0.1", origin().url("/loopback.mp3"), 502,
       fmt::format("Upstream error: redirect: SSRF blocked redirect to http://127.0.0.1:{}: {}", trap_file,
                   private_ip)},
      {"origin redirects to localhost", origin().url("/localhost.mp3"), 502,
       fmt::format("Upstream error: redirect: SSRF blocked redirect to http://localhost:{}: {}", trap_file,
                   local_name)},
      {"target on 127.0.0.1", fmt::format("http://127.0.0.1:{}", trap_file), 403, private_ip},
      {"target on localhost", fmt::format("http://localhost:{}", trap_file), 403, local_name},
      {"target on the proxy itself", proxied(origin().url(MediaLibrary::kMp3)), 403, private_ip},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Fetched refused = fetch(proxied(c.target));
    ASSERT_EQ(refused.error, "");
    EXPECT_EQ(refused.status, c.status);
    EXPECT_EQ(refused.body, c.body);
    EXPECT_EQ(refused.header("access-control-allow-origin"), "*");
  }
  EXPECT_FALSE(trap().contacted()) << "the proxy connected to 127.0.0.1";

  // A redirect that stays on public addresses is followed.
  const Fetched moved = fetch(proxied(origin().url("/moved.mp3")));
  ASSERT_EQ(moved.error, "");
  EXPECT_EQ(moved.status, 200);
  EXPECT_TRUE(moved.body == media().bytes(MediaLibrary::kMp3)) << "the redirected body differs from the file";

  // The refused redirects were read from the origin, so the refusal came at
  // the redirect, and nothing else reached it.
  const auto seen = origin().wait_for_requests([](const std::vector<OriginRequest>& all) { return all.size() >= 4; });
  EXPECT_TRUE(has_request(seen, "GET", "/loopback.mp3", 302, std::nullopt)) << describe(seen);
  EXPECT_TRUE(has_request(seen, "GET", "/localhost.mp3", 302, std::nullopt)) << describe(seen);
  EXPECT_TRUE(has_request(seen, "GET", "/moved.mp3", 302, std::nullopt)) << describe(seen);
  EXPECT_TRUE(has_request(seen, "GET", MediaLibrary::kMp3, 200, std::nullopt)) << describe(seen);
  EXPECT_EQ(seen.size(), 4U) << describe(seen);
}

// ---- playback as a listener hears it ----------------------------------------

struct PlaybackCase {
  const char* name;
  const char* path;
  // Seconds; 0 plays from the start.
  int start;
};

// Names the case in test listings, in place of its bytes.
void PrintTo(const PlaybackCase& c, std::ostream* out) { *out << c.name; }

struct Position {
  double at;
  double duration;
};

double seconds_of(int hours, int minutes, double seconds) { return hours * 3600.0 + minutes * 60.0 + seconds; }

// gst-play prints "H:MM:SS.d / H:MM:SS.d" lines, ended by "\r", while it plays.
std::vector<Position> positions_in(const std::string& output) {
  std::vector<Position> out;
  std::size_t start = 0;
  while (start < output.size()) {
    auto end = output.find_first_of("\r\n", start);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    int h1 = 0, m1 = 0, h2 = 0, m2 = 0;
    double s1 = 0, s2 = 0;
    if (std::sscanf(line.c_str(), "%d:%d:%lf / %d:%d:%lf", &h1, &m1, &s1, &h2, &m2, &s2) == 6) {
      out.push_back({seconds_of(h1, m1, s1), seconds_of(h2, m2, s2)});
    }
    start = end + 1;
  }
  return out;
}

std::vector<std::string> problem_lines(const std::string& output) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < output.size()) {
    auto end = output.find_first_of("\r\n", start);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    if (line.find("ERROR") != std::string::npos || line.find("WARNING") != std::string::npos) out.push_back(line);
    start = end + 1;
  }
  return out;
}

class StreamPlayback : public StreamProxyEndToEnd, public ::testing::WithParamInterface<PlaybackCase> {};

TEST_P(StreamPlayback, PlaysThroughTheProxyToTheEnd) {
  const PlaybackCase& c = GetParam();
  const std::string path = c.path;
  const bool hls = path == MediaLibrary::kPlaylist;
  ASSERT_TRUE(test::find_program("gst-play-1.0"))
      << "gst-play-1.0 is not installed (Debian package gstreamer1.0-plugins-base-apps)";

  // In real time (a synchronised sink), so the player reads the proxy at a
  // listener's pace; no display is needed for audio.
  std::vector<std::string> argv = {"gst-play-1.0", "--no-interactive", "--videosink=fakesink",
                                   "--audiosink=fakesink sync=true"};
  if (c.start > 0) argv.insert(argv.end(), {"--start-position", std::to_string(c.start)});
  argv.push_back(proxied(origin().url(path)));
  std::map<std::string, std::optional<std::string>> env;
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                           "ALL_PROXY", "NO_PROXY"}) {
    env[name] = std::nullopt;
  }
  const auto played = test::run_command(argv, std::chrono::seconds(3 * media().seconds() + 30), env);
  const std::string report = played.describe(argv);

  ASSERT_FALSE(played.timed_out) << report;
  ASSERT_TRUE(WIFEXITED(played.status) && WEXITSTATUS(played.status) == 0) << report;
  EXPECT_EQ(problem_lines(played.output), std::vector<std::string>{}) << report;
  EXPECT_NE(played.output.find("Reached end of play list."), std::string::npos) << report;

  const auto positions = positions_in(played.output);
  ASSERT_FALSE(positions.empty()) << report;
  const double duration = positions.back().duration;
  EXPECT_NEAR(duration, media().seconds(), 1.0) << report;
  // It started where it was asked to and played to the end. The player
  // seeks once it has prerolled, and on a busy machine it may report a few
  // positions from the start before the seek lands; a seek that failed would
  // play the whole lead-in, ten reports a second.
  const auto before_start = std::ranges::count_if(positions, [&](const auto& p) { return p.at < c.start - 1.0; });
  EXPECT_LE(before_start, 5) << report;
  EXPECT_TRUE(std::ranges::any_of(positions, [&](const auto& p) { return p.at >= c.start - 0.1 && p.at < c.start + 1.0; }))
      << report;
  EXPECT_GE(positions.back().at, duration - 1.0) << report;

  const auto seen = origin().requests();
  for (const auto& r : seen) {
    EXPECT_TRUE(r.status == 200 || r.status == 206) << describe(seen);
  }
  if (!hls) {
    EXPECT_TRUE(has_request(seen, "GET", path, 200, std::nullopt)) << describe(seen);
    if (c.start > 0) {
      // The seek reached the origin as a Range request for the rest of the
      // file, from somewhere past its start.
      const bool ranged = std::ranges::any_of(seen, [&](const OriginRequest& r) {
        return r.path == path && r.status == 206 && r.range && r.range->starts_with("bytes=") &&
               r.range->ends_with("-") && *r.range != "bytes=0-";
      });
      EXPECT_TRUE(ranged) << describe(seen);
    }
  } else {
    EXPECT_TRUE(has_request(seen, "GET", MediaLibrary::kPlaylist, 200, std::nullopt)) << describe(seen);
    std::size_t fetched = 0;
    for (const auto& segment : media().segments()) {
      if (has_request(seen, "GET", "/hls/" + segment, 200, std::nullopt)) ++fetched;
    }
    EXPECT_TRUE(has_request(seen, "GET", "/hls/" + media().segments().back(), 200, std::nullopt)) << describe(seen);
    // After a seek the player may or may not have buffered the segments
    // before the new position (that depends on how fast it prerolled), so
    // only a whole play has to have fetched every one.
    if (c.start == 0) {
      EXPECT_EQ(fetched, media().segments().size()) << describe(seen);
    }
  }

  // The program is still there for the page.
  EXPECT_EQ(test::outcome(drive_->invoke("stream")), (Json{{"ok", {{"port", port_}}}}));
}

INSTANTIATE_TEST_SUITE_P(Media, StreamPlayback,
                         ::testing::Values(PlaybackCase{"Mp3", MediaLibrary::kMp3, 0},
                                           PlaybackCase{"Mp3AfterSeek", MediaLibrary::kMp3, 12},
                                           PlaybackCase{"Hls", MediaLibrary::kPlaylist, 0},
                                           PlaybackCase{"HlsAfterSeek", MediaLibrary::kPlaylist, 16}),
                         [](const ::testing::TestParamInfo<PlaybackCase>& param) { return param.param.name; });

}  // namespace
}  // namespace melvra

// Signed backend requests per second through `send_api_request`, beside the
// same requests (same method, body and header lines) sent by a bare libcurl
// easy handle in a loop, once signing each request itself (the reference) and
// once with fixed header lines. All go to one local keep-alive HTTP/1.1
// server on 127.0.0.1 over one connection each, so what differs from the
// signed bare loop is the pipeline's own work: URL building, body encoding,
// the key look-up, the Asio-driven multi handle and the coroutine hand-offs.
//
// The pipeline runs on a runtime of 1 or 2 workers (the argument; the
// program's start-up runtime, which the backend client lives on, has 2). Two
// more benchmarks split its time: the HTTP client alone with a request built
// once, and building and signing a request without sending it.
//
// The run prints each side's time per request. With --rounds (see
// `interleaved`) it runs the sides in turn instead and prints their ratios
// round by round, which bench/run.sh holds to its goal (the pipeline reaches
// at least 95% of the signed bare loop).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "api/api_client.h"
#include "api/fallback.h"
#include "api/pipeline.h"
#include "api/signing.h"
#include "core/runtime.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A minimal keep-alive HTTP/1.1 server answering every request with a small
// JSON body, on its own thread. It counts connections, so a run can show that
// each side kept to one.
class LocalServer {
 public:
  LocalServer() {
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LocalServer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::size_t connections() const { return connections_.load(); }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      connections_.fetch_add(1);
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  static asio::awaitable<void> serve(tcp::socket socket) {
    socket.set_option(tcp::no_delay(true));
    static constexpr std::string_view kAnswer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"ok\":true}";
    std::string buffer;
    char chunk[16 * 1024];
    for (;;) {
      // One request: the head, then Content-Length bytes of body.
      std::size_t head_end;
      while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kTuple);
        if (ec) co_return;
        buffer.append(chunk, n);
      }
      std::size_t length = 0;
      const std::string head = buffer.substr(0, head_end);
      for (const char* name : {"\r\nContent-Length: ", "\r\ncontent-length: "}) {
        if (const auto at = head.find(name); at != std::string::npos)
          length = std::stoul(head.substr(at + std::string_view(name).size()));
      }
      const std::size_t total = head_end + 4 + length;
      while (buffer.size() < total) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kTuple);
        if (ec) co_return;
        buffer.append(chunk, n);
      }
      buffer.erase(0, total);
      auto [ec, written] = co_await asio::async_write(socket, asio::buffer(kAnswer), kTuple);
      if (ec) co_return;
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> connections_{0};
  std::thread thread_;
};

// The keys file the signing library reads, where the program finds it: under
// the configuration folder (XDG_CONFIG_HOME, here a temporary folder), not at
// an explicit path, since working out that location is part of each signature.
class KeysFile {
 public:
  KeysFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "melvra-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    std::filesystem::create_directories(folder_ / "melvra");
    const auto path = folder_ / "melvra" / "signing-keys";
    std::ofstream(path) << "official=" << std::string(64, 'a') << "\nother=" << std::string(64, 'b') << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace);
    ::unsetenv("MELVRA_SIGNING_KEYS_FILE");
    ::setenv("XDG_CONFIG_HOME", folder_.c_str(), 1);
  }
  ~KeysFile() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

 private:
  std::filesystem::path folder_;
};

const std::string kBody = R"({"track":42,"position":17.5})";

melvra::api::ApiRequestOptions bench_request(std::uint16_t port) {
  melvra::api::ApiRequestOptions options;
  options.url = "http://127.0.0.1:" + std::to_string(port) + "/users/me/plays?source=bench";
  options.method = "post";
  options.body = nlohmann::json::parse(kBody);
  options.headers = {{{"X-Client", "bench"}}};
  return options;
}

// The bare side: one easy handle kept between requests, the same body, and
// the pipeline's header lines. It is set up as a program with threads sets up
// libcurl, as our client is: without signals (else libcurl installs and
// removes a SIGPIPE handler around every call, a dozen system calls per
// request that the pipeline never makes).
//
// Unsigned, the header lines are fixed: values of the same length, built once.
// Signed, each request does what a signed request needs, written straight
// against the libraries the pipeline uses and nothing of ours: a timestamp,
// 32 random bytes from the system's generator (one getrandom call, the
// source the program's ids come from) for the nonce and the request id (two
// version-4 UUIDs), the body's SHA-256, the canonical text and its
// HMAC-SHA-512 under the same key (one MAC context kept and set back to the
// key's start after each message, as the signing library does), and a new
// header list with the same lines in the same order.
class BareLoop {
 public:
  BareLoop(std::uint16_t port, bool signs)
      : url_("http://127.0.0.1:" + std::to_string(port) + "/users/me/plays?source=bench"), signs_(signs) {
    if (signs_) {
      sha256_ = EVP_MD_fetch(nullptr, "SHA256", nullptr);
      hmac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
      mac_ = hmac_ != nullptr ? EVP_MAC_CTX_new(hmac_) : nullptr;
      char digest[] = "SHA512";
      const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                   OSSL_PARAM_construct_end()};
      // The keys file's "other" key, which the pipeline picks for this host.
      const std::array<unsigned char, 32> key = [] {
        std::array<unsigned char, 32> bytes{};
        bytes.fill(0xbb);
        return bytes;
      }();
      if (sha256_ == nullptr || mac_ == nullptr || EVP_MAC_init(mac_, key.data(), key.size(), params) != 1)
        throw std::runtime_error("OpenSSL set-up failed");
    } else {
      for (const std::string& line : std::vector<std::string>{
               "x-melvra-timestamp: 1700000000", "x-melvra-nonce: 2f1c3b1e-8d8a-4c5e-9a51-0e3f7b2c9d41",
               "x-melvra-signature-v2: " + std::string(128, 'c'), "Content-Type: application/json",
               "x-request-id: 6a0b9f1e-2c3d-4e5f-8a9b-0c1d2e3f4a5b", "X-Client: bench", "Expect:"})
        headers_ = curl_slist_append(headers_, line.c_str());
      curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    }
    curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, kBody.c_str());
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE, static_cast<long>(kBody.size()));
    curl_easy_setopt(easy_, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_PROXY, "");
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &body_);
    curl_easy_setopt(
        easy_, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* user) -> size_t {
          static_cast<std::string*>(user)->append(data, size * count);
          return size * count;
        });
  }
  ~BareLoop() {
    curl_easy_cleanup(easy_);
    curl_slist_free_all(headers_);
    EVP_MAC_CTX_free(mac_);
    EVP_MAC_free(hmac_);
    EVP_MD_free(sha256_);
  }
  BareLoop(const BareLoop&) = delete;
  BareLoop& operator=(const BareLoop&) = delete;

  // One request; the error text, or empty.
  std::string once() {
    if (signs_) {
      if (const char* error = sign(static_cast<std::uint64_t>(std::time(nullptr))); error != nullptr) return error;
    }
    body_.clear();
    const CURLcode code = curl_easy_perform(easy_);
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    if (code != CURLE_OK) return curl_easy_strerror(code);
    if (status != 200) return "status " + std::to_string(status);
    benchmark::DoNotOptimize(body_.data());
    return {};
  }

  // The signature lines a signed request carries for this timestamp, as the
  // last `sign` wrote them (for the check that both sides sign alike).
  std::string signature_line() const { return signature_line_; }
  std::string nonce() const { return nonce_; }

  // A new header list for one signed request; the error text, or null.
  const char* sign(std::uint64_t timestamp) {
    unsigned char random[32];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return "getrandom failed";
    char nonce[37];
    char request_id[37];
    uuid_text(random, nonce);
    uuid_text(random + 16, request_id);

    unsigned char digest[32];
    unsigned int digest_length = 0;
    if (EVP_Digest(kBody.data(), kBody.size(), digest, &digest_length, sha256_, nullptr) != 1) return "SHA-256 failed";
    char digest_hex[65];
    hex(digest, sizeof digest, digest_hex);

    char canonical[256];
    const int canonical_length = std::snprintf(canonical, sizeof canonical, "%llu:%s:POST:/users/me/plays:source=bench:%s",
                                               static_cast<unsigned long long>(timestamp), nonce, digest_hex);
    unsigned char mac[64];
    std::size_t mac_length = 0;
    if (EVP_MAC_update(mac_, reinterpret_cast<const unsigned char*>(canonical), static_cast<std::size_t>(canonical_length)) != 1 ||
        EVP_MAC_final(mac_, mac, &mac_length, sizeof mac) != 1 || EVP_MAC_init(mac_, nullptr, 0, nullptr) != 1)
      return "HMAC failed";
    char mac_hex[129];
    hex(mac, mac_length, mac_hex);

    char line[192];
    curl_slist* list = nullptr;
    std::snprintf(line, sizeof line, "x-melvra-timestamp: %llu", static_cast<unsigned long long>(timestamp));
    list = curl_slist_append(list, line);
    std::snprintf(line, sizeof line, "x-melvra-nonce: %s", nonce);
    list = curl_slist_append(list, line);
    std::snprintf(line, sizeof line, "x-melvra-signature-v2: %s", mac_hex);
    list = curl_slist_append(list, line);
    list = curl_slist_append(list, "Content-Type: application/json");
    std::snprintf(line, sizeof line, "x-request-id: %s", request_id);
    list = curl_slist_append(list, line);
    list = curl_slist_append(list, "X-Client: bench");
    list = curl_slist_append(list, "Expect:");
    if (list == nullptr) return "out of memory";
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, list);
    curl_slist_free_all(std::exchange(headers_, list));
    if (checking_) {
      nonce_ = nonce;
      signature_line_ = std::string("x-melvra-signature-v2: ") + mac_hex;
    }
    return nullptr;
  }
  // Keeps the last nonce and signature for `signature_line` and `nonce`.
  void keep_last_signature() { checking_ = true; }

 private:
  static void hex(const unsigned char* bytes, std::size_t size, char* out) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < size; ++i) {
      out[2 * i] = kDigits[bytes[i] >> 4];
      out[2 * i + 1] = kDigits[bytes[i] & 15];
    }
    out[2 * size] = '\0';
  }
  static void uuid_text(const unsigned char* random, char* out) {
    unsigned char bytes[16];
    std::memcpy(bytes, random, sizeof bytes);
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    char digits[33];
    hex(bytes, sizeof bytes, digits);
    std::snprintf(out, 37, "%.8s-%.4s-%.4s-%.4s-%.12s", digits, digits + 8, digits + 12, digits + 16, digits + 20);
  }

  std::string url_;
  bool signs_;
  bool checking_ = false;
  curl_slist* headers_ = nullptr;
  CURL* easy_ = curl_easy_init();
  std::string body_;
  EVP_MD* sha256_ = nullptr;
  EVP_MAC* hmac_ = nullptr;
  EVP_MAC_CTX* mac_ = nullptr;
  std::string nonce_;
  std::string signature_line_;
};

void bare_loop(benchmark::State& state, bool signs) {
  KeysFile keys;
  LocalServer server;
  BareLoop bare(server.port(), signs);
  for (auto _ : state) {
    if (const std::string error = bare.once(); !error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  state.counters["connections"] = static_cast<double>(server.connections());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_BareCurlEasyLoop(benchmark::State& state) { bare_loop(state, false); }
BENCHMARK(BM_BareCurlEasyLoop)->UseRealTime();

void BM_BareCurlSignedLoop(benchmark::State& state) { bare_loop(state, true); }
BENCHMARK(BM_BareCurlSignedLoop)->UseRealTime();

// One request through the pipeline; the error text, or empty. The options
// are moved in, as a command hands over the options it read from its
// arguments.
melvra::core::Task<std::string> pipeline_once(const melvra::api::ApiClient& client,
                                              melvra::api::ApiRequestOptions options) {
  auto sending = melvra::api::send_api_request(client, std::move(options));
  auto response = co_await std::move(sending);
  if (!response) co_return response.error();
  if (response->status != 200) co_return "status " + std::to_string(response->status);
  benchmark::DoNotOptimize(response->body.data());
  co_return std::string();
}

// Options for the requests to come, built before they are timed: a command
// reads its own from its arguments before it calls the pipeline, and the bare
// loop's body and URL are ready too.
class PendingOptions {
 public:
  explicit PendingOptions(std::uint16_t port) : port_(port) {}
  void fill(std::size_t count) {
    while (pending_.size() < count) pending_.push_back(bench_request(port_));
  }
  melvra::api::ApiRequestOptions take() {
    auto options = std::move(pending_.back());
    pending_.pop_back();
    return options;
  }

 private:
  std::uint16_t port_;
  std::vector<melvra::api::ApiRequestOptions> pending_;
};

// `count` requests, their options in `pending` (filled beforehand).
melvra::core::Task<std::string> pipeline_requests(const melvra::api::ApiClient& client, PendingOptions& pending,
                                                   std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    auto sending = pipeline_once(client, pending.take());
    if (std::string error = co_await std::move(sending); !error.empty()) co_return error;
  }
  co_return std::string();
}

melvra::core::Task<std::string> pipeline_loop(benchmark::State& state, const melvra::api::ApiClient& client,
                                              std::uint16_t port) {
  // Refilled with the timer paused, a batch at a time so that the pauses
  // cost little beside the requests.
  constexpr std::size_t kBatch = 1024;
  PendingOptions pending(port);
  std::size_t left = 0;
  for (auto _ : state) {
    if (left == 0) {
      state.PauseTiming();
      pending.fill(kBatch);
      left = kBatch;
      state.ResumeTiming();
    }
    --left;
    auto sending = pipeline_once(client, pending.take());
    if (std::string error = co_await std::move(sending); !error.empty()) co_return error;
  }
  co_return std::string();
}

void BM_SendApiRequest(benchmark::State& state) {
  KeysFile keys;
  LocalServer server;
  auto runtime = melvra::core::Runtime::create({.workers = static_cast<std::size_t>(state.range(0))});
  if (!runtime) {
    state.SkipWithError(runtime.error().c_str());
    return;
  }
  {
    const auto client = melvra::api::build_root_ca_client(**runtime);
    // One task runs the whole loop, as a command's task would run its calls,
    // so no thread hand-off outside the pipeline is counted.
    const std::string error = (*runtime)->block_on(pipeline_loop(state, *client, server.port()));
    if (!error.empty()) state.SkipWithError(error.c_str());
  }
  state.counters["connections"] = static_cast<double>(server.connections());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_SendApiRequest)->Arg(1)->Arg(2)->UseRealTime();

// The transport alone: the same request, already built and signed once,
// through the shared HTTP client. Splits the pipeline's time into the
// client's part and its own.
melvra::core::Task<std::string> client_loop(benchmark::State& state, const melvra::api::ApiClient& client,
                                            std::uint16_t port) {
  melvra::api::AttemptInput input;
  const auto options = bench_request(port);
  const auto body = melvra::api::encode_request_body(options);
  input.method = "POST";
  input.content_type = body.content_type;
  input.body = &body.bytes;
  input.attach_body = true;
  input.headers = &options.headers;
  input.request_id = "6a0b9f1e-2c3d-4e5f-8a9b-0c1d2e3f4a5b";
  const auto prepared = melvra::api::build_api_headers(options.url, input);
  if (!prepared) co_return "request not built";
  for (auto _ : state) {
    auto sending = client.send(*prepared);
    auto response = co_await std::move(sending);
    if (!response) co_return response.error().text();
    auto reading = response->text();
    auto text = co_await std::move(reading);
    if (!text) co_return text.error().text();
    benchmark::DoNotOptimize(text->data());
  }
  co_return std::string();
}

void BM_ClientSendOnly(benchmark::State& state) {
  KeysFile keys;
  LocalServer server;
  auto runtime = melvra::core::Runtime::create({.workers = static_cast<std::size_t>(state.range(0))});
  if (!runtime) {
    state.SkipWithError(runtime.error().c_str());
    return;
  }
  {
    const auto client = melvra::api::build_root_ca_client(**runtime);
    const std::string error = (*runtime)->block_on(client_loop(state, *client, server.port()));
    if (!error.empty()) state.SkipWithError(error.c_str());
  }
  state.counters["connections"] = static_cast<double>(server.connections());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ClientSendOnly)->Arg(1)->Arg(2)->UseRealTime();

// The pipeline's work before anything is sent: URL, body, request id,
// candidates and one signed request.
void BM_PrepareOnly(benchmark::State& state) {
  KeysFile keys;
  const auto options = bench_request(8080);
  for (auto _ : state) {
    const auto body = melvra::api::encode_request_body(options);
    const std::string id = melvra::api::request_id_for(options);
    const auto url = melvra::api::api_base_url(options);
    const auto candidates = melvra::api::api_url_candidates(url);
    melvra::api::AttemptInput input;
    input.method = "POST";
    input.content_type = body.content_type;
    input.body = &body.bytes;
    input.attach_body = true;
    input.headers = &options.headers;
    input.request_id = id;
    auto request = melvra::api::build_api_headers(candidates.front(), input);
    benchmark::DoNotOptimize(request);
  }
}
BENCHMARK(BM_PrepareOnly);

// ---- the three sides in turn -------------------------------------------------
//
//   melvra_pipeline_bench --rounds N [--requests K] [--block B]
//
// Runs K requests of the unsigned bare loop, K of the signed bare loop and K
// through the pipeline (on the program's two-worker runtime) in each of N
// rounds. Within a round the three take turns in blocks of B requests, in an
// order that goes through all six orders of the three, so that a change of
// load on a shared machine falls on all alike: with one long run per side,
// load that came and went between them moved a round's ratio by ten points
// and more. Each round gives each side's requests per second and CPU time
// per request (the whole process, the local server's thread included, the
// same work on every side); the summary is the pipeline's share of each bare
// loop's rate and each bare loop's share of the pipeline's CPU time, median
// and spread over the rounds. The signed bare loop is the reference: it does
// the work a signed request needs, which the unsigned one skips.

struct Side {
  double seconds = 0;
  double cpu_seconds = 0;
  std::size_t requests = 0;
  long switches = 0;  // the process's voluntary context switches, all threads

  double per_second() const { return static_cast<double>(requests) / seconds; }
  double cpu_us() const { return cpu_seconds * 1e6 / static_cast<double>(requests); }
  double switches_per_request() const { return static_cast<double>(switches) / static_cast<double>(requests); }
};

// Every time one of the process's threads went to sleep waiting (each one
// later woken): the server's thread and the client side's threads together.
long voluntary_switches() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw;
}

double process_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Runs `requests` requests of one side and adds their wall and CPU time to it.
template <typename Run>
bool timed(Side& side, std::size_t requests, Run run) {
  const double cpu_before = process_cpu_seconds();
  const long switches_before = voluntary_switches();
  const auto started = std::chrono::steady_clock::now();
  if (const std::string error = run(requests); !error.empty()) {
    std::fprintf(stderr, "request failed: %s\n", error.c_str());
    return false;
  }
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - started;
  side.seconds += wall.count();
  side.cpu_seconds += process_cpu_seconds() - cpu_before;
  side.switches += voluntary_switches() - switches_before;
  side.requests += requests;
  return true;
}

std::string spread(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return fmt::format("median {:.1f}%, rounds {:.1f}-{:.1f}%", values[values.size() / 2], values.front(), values.back());
}

// The signed bare loop signs as the pipeline does: for one timestamp and
// nonce, its signature line is the signing code's own.
bool signs_alike(BareLoop& bare, std::uint16_t port) {
  bare.keep_last_signature();
  const std::uint64_t timestamp = 1700000000;
  if (bare.sign(timestamp) != nullptr) return false;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/users/me/plays?source=bench";
  const std::vector<std::uint8_t> body(kBody.begin(), kBody.end());
  const auto headers = melvra::api::signature_headers(
      {.method = "POST", .url = url, .path = "/users/me/plays", .query = "source=bench", .body = body}, timestamp,
      bare.nonce());
  return headers.size() == 3 && bare.signature_line() == headers[2].first + ": " + headers[2].second;
}

int interleaved(std::size_t rounds, std::size_t requests, std::size_t block, std::optional<std::size_t> only) {
  KeysFile keys;
  LocalServer server;
  BareLoop bare(server.port(), false);
  BareLoop signed_bare(server.port(), true);
  {
    BareLoop check(server.port(), true);
    if (!signs_alike(check, server.port())) {
      std::fprintf(stderr, "the signed bare loop does not sign as the pipeline does\n");
      return 1;
    }
  }
  auto runtime = melvra::core::Runtime::create({.workers = 2});
  if (!runtime) {
    std::fprintf(stderr, "runtime: %s\n", runtime.error().c_str());
    return 1;
  }
  const auto client = melvra::api::build_root_ca_client(**runtime);
  const auto loop_of = [](BareLoop& loop) {
    return [&loop](std::size_t count) {
      for (std::size_t i = 0; i < count; ++i) {
        if (std::string error = loop.once(); !error.empty()) return error;
      }
      return std::string();
    };
  };
  PendingOptions pending(server.port());
  const auto run_pipeline = [&](std::size_t count) {
    return (*runtime)->block_on(pipeline_requests(*client, pending, count));
  };
  const std::array<std::function<std::string(std::size_t)>, 3> run = {loop_of(bare), loop_of(signed_bare),
                                                                       run_pipeline};
  // Connections open, keys read, caches warm.
  // A fixed warm-up for one side alone, so that the difference of two counts
  // taken from outside is that of the requests alone.
  const std::size_t warm_up = only ? 1000 : requests / 10 + 1;
  pending.fill(warm_up);
  for (const auto& side : run) {
    if (!side(warm_up).empty()) {
      std::fprintf(stderr, "the warm-up failed\n");
      return 1;
    }
  }
  if (only) {
    // One side alone, for a count taken from outside (perf stat: instructions
    // and context switches per request); the warm-up above is outside it too.
    pending.fill(requests);
    std::printf("ready\n");
    std::fflush(stdout);
    const std::string error = run[*only](requests);
    if (!error.empty()) std::fprintf(stderr, "request failed: %s\n", error.c_str());
    return error.empty() ? 0 : 1;
  }
  std::vector<double> rate_share;
  std::vector<double> rate_share_unsigned;
  std::vector<double> cpu_share;
  std::vector<double> cpu_share_unsigned;
  std::array<std::size_t, 3> order = {0, 1, 2};
  for (std::size_t round = 0; round < rounds; ++round) {
    std::array<Side, 3> sides;  // bare, signed bare, pipeline
    for (std::size_t done = 0; done < requests; done += block) {
      const std::size_t count = std::min(block, requests - done);
      pending.fill(count);
      for (const std::size_t side : order) {
        if (!timed(sides[side], count, run[side])) return 1;
      }
      if (!std::next_permutation(order.begin(), order.end())) order = {0, 1, 2};
    }
    const Side& plain = sides[0];
    const Side& reference = sides[1];
    const Side& pipeline = sides[2];
    rate_share.push_back(100 * pipeline.per_second() / reference.per_second());
    rate_share_unsigned.push_back(100 * pipeline.per_second() / plain.per_second());
    cpu_share.push_back(100 * reference.cpu_us() / pipeline.cpu_us());
    cpu_share_unsigned.push_back(100 * plain.cpu_us() / pipeline.cpu_us());
    std::printf(
        "round %zu: bare %.0f req/s, %.1f us CPU/req, %.1f sleeps/req; signed bare %.0f req/s, %.1f us CPU/req, "
        "%.1f sleeps/req; pipeline %.0f req/s, %.1f us CPU/req, %.1f sleeps/req; %.1f%% of signed bare, %.1f%% of bare\n",
        round + 1, plain.per_second(), plain.cpu_us(), plain.switches_per_request(), reference.per_second(),
        reference.cpu_us(), reference.switches_per_request(), pipeline.per_second(), pipeline.cpu_us(),
        pipeline.switches_per_request(), rate_share.back(), rate_share_unsigned.back());
  }
  std::printf("pipeline / signed bare, requests/s: %s\n", spread(rate_share).c_str());
  std::printf("pipeline / bare, requests/s: %s\n", spread(rate_share_unsigned).c_str());
  std::printf("signed bare / pipeline, CPU per request: %s\n", spread(cpu_share).c_str());
  std::printf("bare / pipeline, CPU per request: %s\n", spread(cpu_share_unsigned).c_str());
  std::printf("connections to the server: %zu (one per side)\n", server.connections());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::size_t> rounds;
  std::optional<std::size_t> only;
  std::size_t requests = 10000;
  std::size_t block = 250;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string_view name = argv[i];
    if (name == "--rounds") rounds = std::strtoul(argv[i + 1], nullptr, 10);
    if (name == "--requests") requests = std::strtoul(argv[i + 1], nullptr, 10);
    if (name == "--block") block = std::strtoul(argv[i + 1], nullptr, 10);
    if (name == "--only") {
      const std::string_view side = argv[i + 1];
      only = side == "bare" ? 0 : side == "signed" ? 1 : 2;
      rounds = rounds.value_or(1);
    }
  }
  if (rounds) {
    if (*rounds == 0 || requests == 0 || block == 0) {
      std::fprintf(stderr, "usage: %s --rounds N [--requests K] [--block B] | --only bare|signed|pipeline [--requests K]\n",
                   argv[0]);
      return 2;
    }
    return interleaved(*rounds, requests, block, only);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

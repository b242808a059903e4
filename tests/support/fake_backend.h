// A scripted stand-in for the backend, on 127.0.0.1, serving the API and
// media hosts of BOTH backend domains over TLS with a run-time test CA. It
// checks every request as the real backend would: the signature headers are
// recomputed (HMAC-SHA-512 with keys it wrote into a signing-keys file), a
// nonce may be used once, and a timestamp too far from the backend's own
// clock is refused with 403 and the backend's `Date`.
//
//   test::FakeBackend backend;                       // melvra.test and melvra-fallback.test
//   backend.apply_env();                             // in-process: before the program reads its domains
//   // or, for the driver:  DriveOptions{.env = backend.drive_env()}
//   backend.set_handler([](const test::BackendRequest& r) {
//     return test::Reply::text(R"({"id":1})").header("Content-Type", "application/json");
//   });
//   backend.set_mode(test::Side::primary, test::DomainMode::refuse);   // switch the client over
//   backend.set_clock_offset(std::chrono::minutes(10));                // clock skew
//   ... backend.requests() (each with its signature verdict), backend.connections(side)
//
// Each domain has its own port, reached through MELVRA_TEST_CONNECT_TO, with
// a gate in front of the HTTPS server: the gate can refuse connections (reset
// at once) or hang them (accepted, never a byte), per domain, at any moment.
//
// Order of checks for a request that reached the server: a domain in
// `unavailable` mode answers 503; a missing, wrong or replayed signature
// answers 401 (unless `require_signatures(false)`); a timestamp more than the
// tolerance away from the backend clock answers 403 with the backend's
// `Date`; everything else goes to the handler. Every answer carries the
// backend's `Date` unless the handler sets one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/https_server.h"
#include "support/test_pki.h"

namespace melvra::test {

enum class Side : std::uint8_t { primary, fallback };

enum class DomainMode : std::uint8_t {
  serve,        // connections go through to the server
  refuse,       // connections are reset as soon as they are accepted
  hang,         // connections are accepted and never answered (not even the TLS handshake)
  unavailable,  // requests are answered 503, as by a gateway without its upstream
};

enum class Signature : std::uint8_t {
  valid,
  missing,   // one of the three headers is absent
  mismatch,  // the HMAC does not match the request as it arrived
  replayed,  // the nonce was already used
};
std::string_view signature_name(Signature signature);

struct BackendRequest {
  SeenRequest seen;        // as on the wire
  std::string host;        // the TLS server name (else the Host header without port)
  Side side = Side::primary;
  std::string path;        // the target up to "?"
  std::string query;       // after "?", empty when there is none
  Signature signature = Signature::missing;
  bool official_key = false;  // whether the host calls for the official key
  std::optional<std::int64_t> timestamp;  // x-melvra-timestamp, when it is a number
  std::string nonce;
};

struct FakeBackendOptions {
  std::string primary_domain = "melvra.test";
  std::string fallback_domain = "melvra-fallback.test";
  std::string api_label = "api";
  std::string media_label = "media";
  // The largest distance between a request's timestamp and the backend clock.
  std::chrono::seconds timestamp_tolerance{30};
};

class FakeBackend {
 public:
  using Handler = std::function<Reply(const BackendRequest&)>;

  explicit FakeBackend(FakeBackendOptions options = {});
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  // --- scripting ---
  // The answer to every request that passes the checks. The default answers
  // 200 with a small JSON object naming the method, path and host.
  void set_handler(Handler handler);
  void set_mode(Side side, DomainMode mode);
  DomainMode mode(Side side) const;
  // The backend clock: the local clock plus this.
  void set_clock_offset(std::chrono::seconds offset);
  // Off: requests without a valid signature reach the handler too (their
  // verdict is still recorded).
  void require_signatures(bool required);

  // --- what it saw ---
  std::vector<BackendRequest> requests() const;
  // Connections accepted by the gate of a domain, whatever its mode.
  std::size_t connections(Side side) const;
  void clear_requests();

  // --- wiring ---
  const FakeBackendOptions& options() const { return options_; }
  std::string domain(Side side) const;
  std::string api_host(Side side = Side::primary) const;
  std::string media_host(Side side = Side::primary) const;
  // "https://<api host><path>" on the default port, as the program builds it.
  std::string api_url(std::string_view path, Side side = Side::primary) const;
  std::uint16_t port(Side side) const;
  // The test CA (trust it through MELVRA_TEST_EXTRA_ROOTS).
  const std::string& ca_pem() const;
  const std::filesystem::path& ca_file() const;
  // The signing-keys file (for MELVRA_SIGNING_KEYS_FILE) and its two keys.
  const std::filesystem::path& keys_file() const;
  const std::vector<std::uint8_t>& official_key() const;
  const std::vector<std::uint8_t>& other_key() const;
  // MELVRA_TEST_CONNECT_TO entries for the four hosts: "host:443:127.0.0.1:port".
  std::vector<std::string> connect_to() const;

  // Everything a program needs to talk to this backend: the two domains, the
  // extra root, the connect-to list and the keys file.
  std::map<std::string, std::string> env() const;
  // The same in the form DriveOptions::env takes.
  std::map<std::string, std::optional<std::string>> drive_env() const;
  // Sets `env()` in this process. The program reads its domains once, so in a
  // test process this must run before anything asks for them.
  void apply_env() const;

  // The backend clock now, as an HTTP date.
  std::string date_header() const;
  std::int64_t backend_now() const;

  // A server-sent-event stream in the given pieces (chunked transfer, one
  // piece per write, `delay` before each).
  static Reply sse(std::vector<std::string> chunks, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // A JSON answer.
  static Reply json(std::string body, unsigned status = 200);

 private:
  struct State;
  FakeBackendOptions options_;
  std::unique_ptr<State> state_;
};

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") of a Unix time.
std::string http_date(std::int64_t unix_seconds);

}  // namespace melvra::test

/*
 * Runs one HTTPS server behind two loopback listeners, one per domain, so that a test can break
 * either domain and inspect what the client sent. A client connects to a gate, whose accept loop
 * on the io thread resets, holds or relays the connection, still encrypted, to the server. The
 * server's callback then rebuilds the request, judges its signature under the mutex, records it
 * and picks the reply. Modes, connection counts and the clock offset are atomics, while the socket
 * lists belong to the io thread. That thread starts last in the constructor and is the first thing
 * the destructor stops.
 */
#include "support/fake_backend.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <time.h>

#include <array>
#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

namespace melvra::test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using asio::awaitable;

namespace {

// Completions yield their error code as part of a tuple instead of throwing, so the coroutines
// below can end quietly when a peer goes away.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Writes the high half of each byte first and keeps leading zeros: 0x0A becomes "0a", so n bytes
// give exactly 2n digits.
std::string lower_hex(const unsigned char* bytes, std::size_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (std::size_t i = 0; i < length; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

// An empty body still hashes to 64 digits, so the last field of the signed text is never blank.
std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  return lower_hex(digest, length);
}

// Gives 128 lower-case digits. The result is compared as text, so a header with the same MAC in
// upper case counts as a mismatch.
std::string hmac_sha512_hex(const std::vector<std::uint8_t>& key, std::string_view message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), mac, &length);
  return lower_hex(mac, length);
}

// Throws when the generator fails, since the buffer would otherwise stay all zeros and pass for a
// key.
std::vector<std::uint8_t> random_key() {
  std::vector<std::uint8_t> key(32);
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) throw std::runtime_error("RAND_bytes failed");
  return key;
}

// The dot check keeps lookalikes out: for "melvra.test" (11 characters), "api.melvra.test" (15)
// has a dot at index 3 and matches, while "xmelvra.test" has an x at index 0 and does not. The
// size test comes first so that the index cannot wrap below zero.
bool at_or_below(std::string_view host, std::string_view domain) {
  return host == domain ||
         (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.');
}

// A bracketed IPv6 literal is cut after its bracket, because its own colons would mislead rfind:
// "[::1]:8443" gives "[::1]". Without any colon rfind returns npos and the whole host is kept.
std::string host_without_port(std::string_view host) {
  if (!host.empty() && host.front() == '[') return std::string(host.substr(0, host.find(']') + 1));
  return std::string(host.substr(0, host.rfind(':')));
}

// Changes ASCII letters only and ignores the locale, which suits host names and header names.
std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

// The text ends up in the body of the 401 answer. The last return is reached only for a value
// outside the enum.
std::string_view signature_name(Signature signature) {
  switch (signature) {
    case Signature::valid: return "valid";
    case Signature::missing: return "missing";
    case Signature::mismatch: return "mismatch";
    case Signature::replayed: return "replayed";
  }
  return "unknown";
}

// The names come from fixed tables, so the process locale cannot alter them. tm_mon counts from 0
// and tm_year from 1900: time 0 has weekday 4, month 0 and year 70, giving "Thu, 01 Jan 1970
// 00:00:00 GMT".
std::string http_date(std::int64_t unix_seconds) {
  const time_t seconds = static_cast<time_t>(unix_seconds);
  struct tm parts {};
  gmtime_r(&seconds, &parts);
  static constexpr std::array<const char*, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[static_cast<std::size_t>(parts.tm_wday)],
                     parts.tm_mday, kMonths[static_cast<std::size_t>(parts.tm_mon)], parts.tm_year + 1900,
                     parts.tm_hour, parts.tm_min, parts.tm_sec);
}

// One gate per domain: a listener of its own in front of the HTTPS server,
// which passes connections through, resets them or holds them silent.
struct Gate {
  explicit Gate(asio::io_context& io) : acceptor(io) {}
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  // Written by the test's thread, read by the io thread for each new connection and by the
  // server's callback for each request.
  std::atomic<DomainMode> mode{DomainMode::serve};
  std::atomic<std::size_t> accepted{0};
  // Client sides of the connections passed through; io thread only.
  std::vector<std::weak_ptr<tcp::socket>> relayed;
};

// Declaration order matters: io comes first and so is destroyed last, after the acceptors and held
// sockets that are bound to it.
struct FakeBackend::State {
  asio::io_context io;
  // Index 0 is primary and 1 is fallback. The pointers give each gate a fixed address, which its
  // accept loop refers to for as long as it runs.
  std::array<std::unique_ptr<Gate>, 2> gates;
  std::vector<std::shared_ptr<tcp::socket>> held;  // hung connections; io thread only
  // The one thread that runs io, which is why held and relayed need no lock.
  std::thread thread;

  TestCa ca{"Melvra Fake Backend CA"};
  std::unique_ptr<TestServer> server;
  fs::path folder;
  fs::path ca_file;
  fs::path keys_file;
  std::vector<std::uint8_t> official_key = random_key();
  std::vector<std::uint8_t> other_key = random_key();

  // Guards handler, seen, nonces and require_signatures, which the test's thread and the server's
  // callback share.
  mutable std::mutex mutex;
  Handler handler;
  std::vector<BackendRequest> seen;
  // Grows for the life of the backend; clear_requests leaves it alone, so a nonce stays used after
  // the log is emptied.
  std::set<std::string> nonces;
  bool require_signatures = true;
  std::atomic<std::int64_t> clock_offset{0};

  Gate& gate(Side side) { return *gates[side == Side::primary ? 0 : 1]; }

  awaitable<void> accept_loop(Gate& gate);
  awaitable<void> relay(std::shared_ptr<tcp::socket> client);
  static awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to);
};

// The mode is read once per connection, after counting it. A later change reaches this connection
// only through set_mode, which closes relayed sockets, or through the server's check for
// unavailable.
awaitable<void> FakeBackend::State::accept_loop(Gate& gate) {
  for (;;) {
    auto [ec, socket] = co_await gate.acceptor.async_accept(kTuple);
    if (ec) co_return;
    gate.accepted.fetch_add(1);
    auto client = std::make_shared<tcp::socket>(std::move(socket));
    switch (gate.mode.load()) {
      case DomainMode::refuse: {
        boost::system::error_code ignored;
        client->set_option(asio::socket_base::linger(true, 0), ignored);  // reset, not an orderly close
        client->close(ignored);
        break;
      }
      case DomainMode::hang:
        // Owning the socket here keeps it open. If the pointer were dropped, the client would see
        // a close instead of silence. It stays held even when the gate later returns to serve.
        held.push_back(std::move(client));
        break;
      case DomainMode::serve:
      // An unavailable domain is relayed too, because its 503 has to come from the server, inside
      // TLS.
      case DomainMode::unavailable:
        // Entries expire once both pumps of a connection have ended; dropping them here keeps the
        // list from growing with each connection.
        std::erase_if(gate.relayed, [](const auto& weak) { return weak.expired(); });
        // Must precede the spawn, which moves the pointer away. It also lets set_mode close a
        // client whose upstream connection is still being made.
        gate.relayed.push_back(client);
        asio::co_spawn(io, relay(std::move(client)), asio::detached);
        break;
    }
  }
}

// Joins one client to the server with a pump for each direction. If the connection fails,
// returning releases the last owner of the client socket and so closes it.
awaitable<void> FakeBackend::State::relay(std::shared_ptr<tcp::socket> client) {
  auto upstream = std::make_shared<tcp::socket>(io);
  const tcp::endpoint target(asio::ip::make_address("127.0.0.1"), server->port());
  auto [ec] = co_await upstream->async_connect(target, kTuple);
  if (ec) co_return;
  boost::system::error_code ignored;
  // Turns off Nagle's delay on both hops, so that small pieces of a streamed answer are passed on
  // as they come.
  client->set_option(tcp::no_delay(true), ignored);
  upstream->set_option(tcp::no_delay(true), ignored);
  // Each pump shares ownership of both sockets, so neither is destroyed until both directions have
  // ended.
  asio::co_spawn(io, pump(client, upstream), asio::detached);
  asio::co_spawn(io, pump(upstream, client), asio::detached);
}

awaitable<void> FakeBackend::State::pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
  std::array<char, 16 * 1024> buffer{};
  for (;;) {
    auto [ec, n] = co_await from->async_read_some(asio::buffer(buffer), kTuple);
    if (ec) break;
    // Waits until all n bytes are written before reading again: the buffer is reused, and a slow
    // receiver thereby slows the sender.
    auto [write_error, written] = co_await asio::async_write(*to, asio::buffer(buffer.data(), n), kTuple);
    if (write_error) break;
  }
  boost::system::error_code ignored;
  // Closes just the sending half. A client that has finished sending can still receive its answer
  // through the other pump.
  to->shutdown(tcp::socket::shutdown_send, ignored);
}

FakeBackend::FakeBackend(FakeBackendOptions options) : options_(std::move(options)), state_(std::make_unique<State>()) {
  State& state = *state_;
  // mkdtemp replaces the X characters in place, so it needs a writable string, and the folder's
  // name is read back from it.
  std::string pattern = (fs::temp_directory_path() / "melvra-backend-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  state.folder = pattern;

  // One certificate covers the API and media hosts of both domains, since both gates lead to the
  // same server.
  std::vector<std::string> names{"localhost"};
  for (const Side side : {Side::primary, Side::fallback}) {
    names.push_back(api_host(side));
    names.push_back(media_host(side));
  }
  TlsIdentity identity = state.ca.issue(names, {"127.0.0.1"});

  state.ca_file = state.folder / "ca.pem";
  std::ofstream(state.ca_file) << state.ca.cert_pem();
  state.keys_file = state.folder / "signing-keys";
  {
    // The block closes the stream, so the keys are flushed to disk before anything goes on to use
    // the file.
    std::ofstream keys(state.keys_file);
    keys << "official=" << lower_hex(state.official_key.data(), state.official_key.size()) << "\n"
         << "other=" << lower_hex(state.other_key.data(), state.other_key.size()) << "\n";
  }
  fs::permissions(state.keys_file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);

  state.handler = [](const BackendRequest& request) {
    return json(fmt::format(R"({{"method":"{}","path":"{}","host":"{}"}})", request.seen.method, request.path,
                            request.host));
  };

  state.server = std::make_unique<TestServer>(
      [this](const SeenRequest& seen) {
        State& s = *state_;
        BackendRequest request;
        request.seen = seen;
        // Lower-cased because host names ignore case, while the comparisons below do not.
        request.host = !seen.server_name.empty() ? lower(seen.server_name)
                                                 : lower(host_without_port(seen.header("host").value_or("")));
        // Any host outside the fallback domain counts as primary, "localhost" included.
        request.side = at_or_below(request.host, options_.fallback_domain) ? Side::fallback : Side::primary;
        const auto question = seen.target.find('?');
        request.path = seen.target.substr(0, question);
        // The guard is needed because npos + 1 is 0, which would copy the whole target into query.
        // "/items?limit=5" splits into "/items" and "limit=5".
        if (question != std::string::npos) request.query = seen.target.substr(question + 1);
        request.official_key = request.host == api_host(Side::primary) || request.host == api_host(Side::fallback);

        const auto timestamp = seen.header("x-melvra-timestamp");
        const auto nonce = seen.header("x-melvra-nonce");
        const auto signature = seen.header("x-melvra-signature-v2");
        if (timestamp) {
          try {
            std::size_t used = 0;
            const long long value = std::stoll(*timestamp, &used);
            // Accepts the number only if it fills the header: "1700000000x" uses 10 of 11
            // characters and leaves the timestamp unset. stoll throws on text without digits or
            // out of range, with the same outcome.
            if (used == timestamp->size()) request.timestamp = value;
          } catch (const std::exception&) {
          }
        }
        if (nonce) request.nonce = *nonce;

        // Read once, so that the tolerance check and the Date header of one answer agree.
        const std::int64_t now = backend_now();
        Handler respond;
        bool required = false;
        {
          std::lock_guard lock(s.mutex);
          if (timestamp && nonce && signature) {
            // The signed text joins six fields with colons, for example
            // 1700000000:abc:GET:/items:limit=5: and then the body's hash. It uses the timestamp
            // as sent, not the parsed number.
            const std::string canonical = fmt::format("{}:{}:{}:{}:{}:{}", *timestamp, *nonce, seen.method,
                                                      request.path, request.query, sha256_hex(seen.body));
            const auto& key = request.official_key ? s.official_key : s.other_key;
            // The MAC is checked first, so a badly signed request does not use up its nonce.
            // Testing and inserting the nonce happen under one lock, so of two equal requests
            // arriving together just one is valid.
            if (hmac_sha512_hex(key, canonical) != *signature) request.signature = Signature::mismatch;
            else if (!s.nonces.insert(*nonce).second) request.signature = Signature::replayed;
            else request.signature = Signature::valid;
          }
          // Recorded with its verdict before a reply is chosen, so refused requests appear in the
          // log as well.
          s.seen.push_back(request);
          // Copied out so that it runs without the lock: a handler may then call requests() or
          // set_handler() without deadlock.
          respond = s.handler;
          required = s.require_signatures;
        }

        Reply reply;
        if (s.gate(request.side).mode.load() == DomainMode::unavailable) {
          // The nonce was already spent above, so a retry after this answer needs a fresh one.
          reply = json(R"({"error":"upstream unavailable"})", 503);
        } else if (required && request.signature != Signature::valid) {
          reply = json(fmt::format(R"({{"error":"signature {}"}})", signature_name(request.signature)), 401);
        } else if (required && (!request.timestamp || *request.timestamp > now + options_.timestamp_tolerance.count() ||
                                *request.timestamp < now - options_.timestamp_tolerance.count())) {
          // Also reached when the timestamp is not a number. The limits themselves pass: with a
          // clock of 1000 and a tolerance of 30, 970 to 1030 are accepted.
          reply = json(R"({"error":"timestamp out of range"})", 403);
        } else {
          reply = respond(request);
        }
        bool dated = false;
        // Header names ignore case, so a handler's "date" also counts and no second one is added.
        for (const auto& [name, value] : reply.headers) dated = dated || lower(name) == "date";
        if (!dated) reply.headers.emplace_back("Date", http_date(now));
        return reply;
      },
      TestServer::Options{.tls = std::move(identity)});

  for (auto& gate : state.gates) {
    gate = std::make_unique<Gate>(state.io);
    // Port 0 lets the system choose a free port, which is read back after listening, so parallel
    // test runs do not collide.
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    gate->acceptor.open(endpoint.protocol());
    gate->acceptor.set_option(tcp::acceptor::reuse_address(true));
    gate->acceptor.bind(endpoint);
    gate->acceptor.listen();
    gate->port = gate->acceptor.local_endpoint().port();
    asio::co_spawn(state.io, state.accept_loop(*gate), asio::detached);
  }
  // Started last: the accept loops queued above run only from here, when the server and both gates
  // exist.
  state.thread = std::thread([&state] { state.io.run(); });
}

// Joining the io thread first means no coroutine can still ask for the server's port. The server
// is then reset by hand because the mutex, handler and nonces its callback uses are declared after
// it and would be destroyed before it.
FakeBackend::~FakeBackend() {
  State& state = *state_;
  state.io.stop();
  state.thread.join();
  state.server.reset();
  std::error_code ignored;
  fs::remove_all(state.folder, ignored);
}

// A request that has already copied the earlier handler is still answered by that one.
void FakeBackend::set_handler(Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->handler = std::move(handler);
}

void FakeBackend::set_mode(Side side, DomainMode mode) {
  Gate& gate = state_->gate(side);
  // Stored before the sockets are closed, so a client that reconnects at once already meets the
  // new mode.
  gate.mode.store(mode);
  // Serve and unavailable leave connections open; unavailable is checked per request, so it also
  // applies to kept-alive ones.
  if (mode != DomainMode::refuse && mode != DomainMode::hang) return;
  // A domain that goes down takes its open connections with it: kept-alive
  // connections would otherwise still reach the server. Done on the io
  // thread, and waited for, so that the next request sees the new mode.
  std::promise<void> done;
  asio::post(state_->io, [&gate, &done] {
    for (const auto& weak : gate.relayed) {
      if (const auto socket = weak.lock()) {
        boost::system::error_code ignored;
        socket->set_option(asio::socket_base::linger(true, 0), ignored);
        // Closing makes the pending reads and writes of the pumps fail, which ends them and passes
        // the shutdown on to the server.
        socket->close(ignored);
      }
    }
    gate.relayed.clear();
    done.set_value();
  });
  // Keeps done alive while the posted task refers to it. Calling set_mode on the io thread itself
  // would wait forever.
  done.get_future().wait();
}
DomainMode FakeBackend::mode(Side side) const { return state_->gate(side).mode.load(); }

void FakeBackend::set_clock_offset(std::chrono::seconds offset) { state_->clock_offset.store(offset.count()); }

void FakeBackend::require_signatures(bool required) {
  std::lock_guard lock(state_->mutex);
  state_->require_signatures = required;
}

// Returns a copy, so the caller can walk it while further requests are being recorded.
std::vector<BackendRequest> FakeBackend::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->seen;
}

std::size_t FakeBackend::connections(Side side) const { return state_->gate(side).accepted.load(); }

void FakeBackend::clear_requests() {
  std::lock_guard lock(state_->mutex);
  state_->seen.clear();
}

std::string FakeBackend::domain(Side side) const {
  return side == Side::primary ? options_.primary_domain : options_.fallback_domain;
}
std::string FakeBackend::api_host(Side side) const { return options_.api_label + "." + domain(side); }
std::string FakeBackend::media_host(Side side) const { return options_.media_label + "." + domain(side); }
std::string FakeBackend::api_url(std::string_view path, Side side) const {
  return "https://" + api_host(side) + std::string(path);
}
std::uint16_t FakeBackend::port(Side side) const { return state_->gate(side).port; }

const std::string& FakeBackend::ca_pem() const { return state_->ca.cert_pem(); }
const fs::path& FakeBackend::ca_file() const { return state_->ca_file; }
const fs::path& FakeBackend::keys_file() const { return state_->keys_file; }
const std::vector<std::uint8_t>& FakeBackend::official_key() const { return state_->official_key; }
const std::vector<std::uint8_t>& FakeBackend::other_key() const { return state_->other_key; }

// Both hosts of a domain share its gate's port, so the four entries name two ports.
std::vector<std::string> FakeBackend::connect_to() const {
  std::vector<std::string> entries;
  for (const Side side : {Side::primary, Side::fallback}) {
    for (const auto& host : {api_host(side), media_host(side)})
      entries.push_back(fmt::format("{}:443:127.0.0.1:{}", host, port(side)));
  }
  return entries;
}

std::map<std::string, std::string> FakeBackend::env() const {
  std::string list;
  for (const auto& entry : connect_to()) list += (list.empty() ? "" : ",") + entry;
  return {{"MELVRA_TEST_PRIMARY_DOMAIN", options_.primary_domain},
          {"MELVRA_TEST_FALLBACK_DOMAIN", options_.fallback_domain},
          {"MELVRA_TEST_EXTRA_ROOTS", ca_file().string()},
          {"MELVRA_TEST_CONNECT_TO", list},
          {"MELVRA_SIGNING_KEYS_FILE", keys_file().string()}};
}

std::map<std::string, std::optional<std::string>> FakeBackend::drive_env() const {
  std::map<std::string, std::optional<std::string>> out;
  for (auto& [name, value] : env()) out.emplace(name, value);
  return out;
}

// Overwrites existing values, so the backend that calls this last wins. The variables stay set
// after the backend is destroyed.
void FakeBackend::apply_env() const {
  for (const auto& [name, value] : env()) ::setenv(name.c_str(), value.c_str(), 1);
}

// Rounds down to whole seconds, the unit of the request timestamps, before adding the offset.
std::int64_t FakeBackend::backend_now() const {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return now.count() + state_->clock_offset.load();
}

std::string FakeBackend::date_header() const { return http_date(backend_now()); }

Reply FakeBackend::sse(std::vector<std::string> chunks, std::chrono::milliseconds delay) {
  Reply reply = Reply::stream(std::move(chunks), delay);
  reply.chunked = true;
  reply.headers.emplace_back("Content-Type", "text/event-stream");
  reply.headers.emplace_back("Cache-Control", "no-cache");
  return reply;
}

// The body is sent as given, without a check that it is JSON. The callback's own 401, 403 and 503
// answers are built here too.
Reply FakeBackend::json(std::string body, unsigned status) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.headers.emplace_back("Content-Type", "application/json");
  return reply;
}

}  // namespace melvra::test

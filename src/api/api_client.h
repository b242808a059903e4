// The HTTP client of the backend API: one for the whole process, made at
// start and held as managed state, shared by reference by every backend call
// (the request pipeline, the streamed `request` path, the bridge scheme).
//
//   auto client = api::build_root_ca_client(runtime);      // never fails
//   auto response = co_await client->send(std::move(request));
//
// It trusts exactly three public roots, compiled into the program (ISRG Root
// X1, ISRG Root X2, GTS Root R1), and no other root: not libcurl's bundle,
// not the system store, not SSL_CERT_FILE or SSL_CERT_DIR. So a backend
// connection succeeds only with a chain that ends in one of them. Builds with
// test hooks also trust the PEM file named by MELVRA_TEST_EXTRA_ROOTS (as
// every client of such a build does), so tests can point it at a local
// backend with a certificate authority of their own.
//
// Settings: a whole exchange (body included) may take 600 s; pooled
// connections idle for 90 s are closed and at most 10 are kept; TCP_NODELAY
// is on; redirects follow the client's default policy (at most 10). No user
// agent and no default header: every header of a backend request comes from
// the pipeline, apart from libcurl's "Accept: */*" on a request without
// Accept. No proxy is configured either: the proxy variables of the process
// apply, as they do for any client left at its defaults.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/cells.h"
#include "core/runtime.h"
#include "net/client.h"

namespace melvra::api {

// One root certificate compiled into the program. `sha256` is the
// fingerprint of its DER form as lower-case hex; the build checks every text
// against it, so the program cannot be built with a substituted root.
struct PinnedRoot {
  std::string_view name;
  std::string_view pem;
  std::string_view sha256;
};

// ISRG Root X1, ISRG Root X2 and GTS Root R1, in that order.
std::span<const PinnedRoot> pinned_roots();

// The settings of the backend client, with the pinned roots as its only roots.
net::ClientOptions api_client_options();

class ApiClient {
 public:
  // How the client came to be: with the pinned roots, or a default client
  // that took the place of one that could not be built.
  enum class Trust : std::uint8_t { pinned, library_default, unusable };

  ApiClient(net::Client client, Trust trust) : client_(std::move(client)), trust_(trust) {}
  // A client that cannot send at all: every `send` fails with a builder error
  // holding `reason`. Only reached when even a default client cannot be made.
  static ApiClient unusable(std::string reason);
  // A client that `make` builds on its first use (a send or a query below),
  // on whichever thread comes first; the others wait for it.
  static ApiClient on_first_use(std::function<ApiClient()> make);

  // Sends one request (see `net::Client::send`).
  net::Task<net::Result<net::Response>> send(net::Request request) const;

  Trust trust() const { return made().trust_; }
  // The underlying client, none for an unusable one.
  const net::Client* http() const {
    const ApiClient& client = made();
    return client.client_ ? &*client.client_ : nullptr;
  }

 private:
  explicit ApiClient(std::string reason) : trust_(Trust::unusable), unusable_reason_(std::move(reason)) {}
  // This client, or the one a deferred client made.
  const ApiClient& made() const;

  std::optional<net::Client> client_;
  Trust trust_ = Trust::unusable;
  std::string unusable_reason_;
  std::shared_ptr<core::MadeOnFirstUse<ApiClient>> deferred_;
};

// Builds the backend client on `runtime`, which must outlive it. Never fails:
// when the pinned client cannot be built, a client with the library's default
// configuration (and so the system's roots) takes its place, and the failure
// is logged. Both take their proxy from `proxy`: by default the proxy
// variables of the environment as they are now.
std::shared_ptr<ApiClient> build_root_ca_client(core::Runtime& runtime, net::Proxy proxy = net::Proxy::system());

// The same client, built on its first use rather than now: the program's
// start then pays neither the TLS set-up nor the roots' parsing. `proxy` is
// taken now, so later changes of the environment do not reach it.
std::shared_ptr<ApiClient> root_ca_client_on_first_use(core::Runtime& runtime, net::Proxy proxy);

}  // namespace melvra::api

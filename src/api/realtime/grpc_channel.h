// The gRPC channel of one connection attempt of the realtime session.
//
// Every attempt builds a fresh channel with its own subchannels, so that a
// broken connection of an earlier attempt is never reused:
//
//   auto channel = create_realtime_channel("https://grpc.example.org", settings);
//   if (!channel) ... channel.error() ...                  // invalid URL, TLS set-up
//   auto ready = co_await connect_channel(*channel, kConnectTimeout);
//
// Settings of every channel: TCP keep-alive after 60 s idle, HTTP/2 pings
// every 30 s with a 10 s time-out (also without a call), no proxy from the
// environment, no per-call deadline, and a connection made before the call:
// `connect_channel` waits until TCP, TLS and the HTTP/2 handshake are done.
//
// TLS (https URLs only; http URLs are plaintext) checks the server against
// one root bundle: the system's roots plus, in builds with test hooks, the
// PEM file named by MELVRA_TEST_EXTRA_ROOTS. There, MELVRA_TEST_CONNECT_TO
// maps host and port to another address as libcurl's connect-to does; the
// channel then connects to the mapped address and keeps the original name for
// the certificate check, the TLS server name and the :authority.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/channel.h>

#include "core/runtime.h"

namespace melvra::realtime {

inline constexpr std::chrono::seconds kConnectTimeout{10};
inline constexpr std::chrono::seconds kTcpKeepAliveIdle{60};
inline constexpr std::chrono::seconds kHttp2KeepAliveInterval{30};
inline constexpr std::chrono::seconds kHttp2KeepAliveTimeout{10};

// "host:port:address:port" (either port, the first host or the address may
// be empty: any port, any host, the same address; IPv6 in brackets).
struct ConnectTo {
  std::string host;
  std::optional<std::uint16_t> port;
  std::string address;
  std::optional<std::uint16_t> address_port;
  bool operator==(const ConnectTo&) const = default;
};
std::optional<ConnectTo> parse_connect_to(std::string_view entry);
// A comma-separated list; blanks around entries are ignored, malformed
// entries are skipped.
std::vector<ConnectTo> parse_connect_to_list(std::string_view list);

struct ChannelSettings {
  // The system's root bundle (OpenSSL's default certificate file).
  std::string system_roots_file;
  // PEM files and texts trusted in addition.
  std::vector<std::string> extra_roots_files;
  std::vector<std::string> extra_roots_pem;
  std::vector<ConnectTo> connect_to;
};

// The system roots; in builds with test hooks also the test hooks of the
// environment (read once).
ChannelSettings default_channel_settings();

// What a URL turns into.
struct ChannelPlan {
  bool tls = false;
  std::string target;     // "host:port" to connect to
  std::string authority;  // the URL's host[:port], as the server should see it
  std::string tls_name;   // the name the certificate must hold
  bool operator==(const ChannelPlan&) const = default;
};
std::expected<ChannelPlan, std::string> plan_channel(std::string_view url, const std::vector<ConnectTo>& connect_to);

// The root bundle: the system roots followed by the extra ones.
std::expected<std::string, std::string> root_bundle(const ChannelSettings& settings);

// Errors: a URL that is not an http or https URL with a host, a root bundle
// that cannot be read. Nothing connects yet.
std::expected<std::shared_ptr<grpc::Channel>, std::string> create_realtime_channel(std::string_view url,
                                                                                  const ChannelSettings& settings);

// Connects the channel and waits until it is ready, it fails, or `timeout`
// passes; the error text says which. Abortable like any wait of a task.
core::Task<std::expected<void, std::string>> connect_channel(std::shared_ptr<grpc::Channel> channel,
                                                             std::chrono::milliseconds timeout);

// Lets go of `held` on a thread of its own. A channel must never be
// destroyed on one of gRPC's callback threads: when the last channel and
// server go, grpc++ tears down the completion queue that very thread serves.
void release_off_grpc_threads(std::shared_ptr<void> held);

}  // namespace melvra::realtime

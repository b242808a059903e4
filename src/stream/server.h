// The stream proxy: a small HTTP server on 127.0.0.1 that fetches remote
// audio for the page's media elements, with the headers media hosts want,
// byte ranges, open CORS headers, and playlists rewritten to point back here.
//
//   GET|HEAD /stream?url=<target>   the target, streamed as it arrives
//   OPTIONS  /stream                204
//   GET      /failure?url=<target>  why the last GET of /stream for that
//                                   target failed: {"status", "error"} with
//                                   the status and text the page's media
//                                   element got, or null after a success or
//                                   before any GET. Only an app page that
//                                   names its origin may read it.
//
// Only requests addressed to this server by its loopback name (a Host of
// "127.0.0.1:<port>" or "localhost:<port>") are served, and a request that
// names a foreign Origin is refused, so that neither a rebound DNS name nor
// another site's page can use it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime.h"
#include "stream/state.h"
#include "stream/target.h"

namespace melvra::stream {

struct ServerOptions {
  // Early requests to the media hosts, so that their connections and TLS
  // sessions are ready for the first track. Off when MELVRA_OFFLINE=1.
  bool warm_up = true;
  TargetGuard guard = TargetGuard::system();
  // How long a streamed GET may take, body included.
  std::chrono::milliseconds stream_timeout = std::chrono::seconds(60);
};

// Binds 127.0.0.1:0, builds the upstream client with `proxy`, and starts the
// warm-up and the server on `runtime`, whose lanes serve the page
// connections; without the warm-up the first request builds the client. The
// error is the bind failure, or why the lanes could not start.
std::expected<std::shared_ptr<StreamState>, std::string> start_stream_server(core::Runtime& runtime,
                                                                             std::optional<net::ProxyUrl> proxy,
                                                                             ServerOptions options = {});

// ---- the pieces of a /stream request, for tests ---------------------------

// The target text of a query ("url=..." anywhere; everything after it), or
// none when the query names no target.
std::optional<std::string> target_from_query(std::string_view query);

// Percent-decodes a target written "http%3A..." or "https%3A..."; any other
// text, or one whose decoding is not UTF-8, is returned as it is.
std::string decode_target(std::string_view text);

// Gives the target a scheme: "https:/x" and "http:/x" get their missing
// slashes, a text with a scheme of its own keeps it, anything else becomes
// "https://" + text.
std::string repair_scheme(std::string_view text);

// The content type of a streamed answer whose upstream named none.
std::string_view fallback_content_type(std::string_view target);

// The one-line description of a failed upstream GET: its kind ("timeout",
// "connect", "redirect", "body", "request"), then every cause, cut to 300
// characters at a character boundary.
std::string describe_upstream_error(const net::Error& error);

}  // namespace melvra::stream

// HLS playlists come back with every URI pointing at the stream proxy, so
// that segments, keys, initialisation sections and variant playlists are
// fetched with the proxy's headers and checks too.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace melvra::stream {

// Percent-encodes every byte except A-Z a-z 0-9 - . _ ~ (upper-case hex).
std::string encode_url_component(std::string_view text);

// The playlist text (bytes as received; invalid UTF-8 becomes U+FFFD) with
// every URI line and the first URI="..." attribute of each tag line replaced
// by "http://127.0.0.1:<port>/stream?url=<absolute URI, encoded>". Relative
// URIs resolve against `target`, the URL text the page asked for. Lines are
// joined by "\n" with no final newline.
std::string rewrite_playlist(std::string_view body, std::string_view target, std::uint16_t port);

}  // namespace melvra::stream

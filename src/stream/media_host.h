// The media hosts the stream proxy knows by name: the Origin and Referer
// each one expects of a request for its audio, and the hosts whose
// connections are opened early so that the first track starts without a
// TLS handshake. The backend's own domains come from the build settings.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace melvra::stream {

struct MediaHeaders {
  std::optional<std::string_view> origin;
  std::optional<std::string_view> referer;
};
// The Origin and Referer a media host expects, chosen by the target text;
// none for the backend's own domains and for a host not listed.
MediaHeaders media_host_headers(std::string_view target);

// The addresses of the warm-up: the outside media hosts, then the backend's
// stream relay and media host under the primary domain.
std::array<std::string, 4> media_warm_up_targets();

}  // namespace melvra::stream

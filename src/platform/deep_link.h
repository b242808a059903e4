// Registration of URL schemes for the current user, so that links of a
// scheme start or reach the program.
//
// Linux: a desktop entry $XDG_DATA_HOME/applications/melvra-<scheme>-handler.desktop
// that runs this executable with the link, named as the default handler of
// x-scheme-handler/<scheme> in $XDG_CONFIG_HOME/mimeapps.list (the other
// lines of that file are kept as they are).
#pragma once

#include <expected>
#include <string>

namespace melvra::platform {

// A scheme is a letter followed by letters, digits, "+", "-" or "."; any
// other text is refused before it reaches a file name or a file.
std::expected<void, std::string> register_url_scheme(const std::string& scheme);
std::expected<void, std::string> unregister_url_scheme(const std::string& scheme);
// Whether this program is the current user's default handler of the scheme.
std::expected<bool, std::string> is_url_scheme_registered(const std::string& scheme);

}  // namespace melvra::platform

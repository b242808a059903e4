// Registration of URL schemes for the current user, so that links of a
// scheme start or reach the program.
//
// Linux: a desktop entry $XDG_DATA_HOME/applications/melvra-<scheme>-handler.desktop
// that runs this executable with the link, or with a file of the program's
// own types (application/x-melvrapreset, application/x-melvraplaylist), named
// in $XDG_CONFIG_HOME/mimeapps.list as the default handler of
// x-scheme-handler/<scheme> and of each file type the user has not given to
// another program (the other lines of that file are kept as they are).
// Nothing is written when the program's installed entry
// (<app user model id>.desktop in the system's data folders) already runs
// this very executable for the scheme and the file types, the user's default
// for the scheme is unset or that entry, and no default names a handler entry
// written earlier (perhaps for another copy of the program).
#pragma once

#include <expected>
#include <string>

namespace melvra::platform {

// A scheme is a letter followed by letters, digits, "+", "-" or "."; any
// other text is refused before it reaches a file name or a file.
std::expected<void, std::string> register_url_scheme(const std::string& scheme);
std::expected<void, std::string> unregister_url_scheme(const std::string& scheme);
// Whether this program is the current user's default handler of the scheme,
// through its own handler entry or the installed one.
std::expected<bool, std::string> is_url_scheme_registered(const std::string& scheme);

}  // namespace melvra::platform

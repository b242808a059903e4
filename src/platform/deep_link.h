// Registration of a URL scheme for the current user, so that links of that
// scheme start or reach the program.
#pragma once

#include <expected>
#include <string>

namespace melvra::platform {

std::expected<void, std::string> register_url_scheme(const std::string& scheme);

}  // namespace melvra::platform

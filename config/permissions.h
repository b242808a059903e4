// The permission data compiled into the program: the catalogue of every
// command family and plugin, and the six capabilities that grant them to
// the windows "main", "auth", "miniplayer" and "overlay".
#pragma once

#include <string_view>
#include <vector>

#include "framework/api/acl.h"

namespace melvra::config {

// The app family's command that reports the framework's own version.
inline constexpr std::string_view kFrameworkVersionCommand = "framework_version";

fw::acl::Catalogue permission_catalogue();
std::vector<fw::acl::Capability> capabilities();
// Both, resolved; the data is fixed, so a failure is a fault of this file.
fw::acl::Tables resolved_tables();

}  // namespace melvra::config

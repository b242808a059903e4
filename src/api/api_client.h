// The HTTP client of the backend API, made once at start and held as
// managed state. Its transport comes with backend access.
#pragma once

#include <memory>

namespace melvra::api {

struct ApiClient {};

// Never fails: a default client takes the place of one that cannot be built.
inline std::shared_ptr<ApiClient> build_root_ca_client() { return std::make_shared<ApiClient>(); }

}  // namespace melvra::api

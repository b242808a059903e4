#include "app/feature_state.h"

#include <memory>

#include "app/runtime_apply.h"
#include "integrations/proxy_tunnel.h"

namespace melvra::app {

void manage_feature_state(fw::Builder& builder) {
  auto tunnel = std::make_shared<integrations::ProxyTunnel>();
  builder.manage(StreamProxy::follow(tunnel));
  builder.manage(std::move(tunnel));
}

}  // namespace melvra::app

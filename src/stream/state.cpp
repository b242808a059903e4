#include "stream/state.h"

namespace melvra::stream {

UpstreamHandle StreamState::current_client() {
  if (first_client_) first_client_->get();
  return client.get();
}

void StreamState::build_client_on_first_use(std::optional<net::ProxyUrl> proxy) {
  first_client_.emplace([this, proxy = std::move(proxy)] { (void)client.swap(build_stream_client(runtime, proxy, guard)); });
}

void StreamState::replace_client(std::optional<net::ProxyUrl> proxy) {
  // A replacement settles the first client as well: once it is in place, a
  // deferred first client is never built.
  if (first_client_) first_client_->settle();
  auto replaced = client.swap(build_stream_client(runtime, std::move(proxy), guard));
  replaced.reset();  // the old client goes away outside the lock, once its requests end
}

core::OnceCell<std::shared_ptr<StreamState>>& stream_state_cell() {
  static core::OnceCell<std::shared_ptr<StreamState>> cell;
  return cell;
}

}  // namespace melvra::stream

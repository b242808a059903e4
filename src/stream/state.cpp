#include "stream/state.h"

namespace melvra::stream {

void FailureLog::record(const std::string& target, Failure failure) {
  core::MutexLock lock(mutex_);
  std::erase_if(entries_, [&](const auto& entry) { return entry.first == target; });
  if (entries_.size() >= kMaxFailures) entries_.pop_front();
  entries_.emplace_back(target, std::move(failure));
  kept_.store(entries_.size(), std::memory_order_release);
}

void FailureLog::clear(const std::string& target) {
  // Every successful stream clears its target: with nothing kept, which is
  // the usual case, that takes neither the lock nor a look at the entries.
  if (kept_.load(std::memory_order_acquire) == 0) return;
  core::MutexLock lock(mutex_);
  std::erase_if(entries_, [&](const auto& entry) { return entry.first == target; });
  kept_.store(entries_.size(), std::memory_order_release);
}

std::optional<FailureLog::Failure> FailureLog::find(const std::string& target) const {
  core::MutexLock lock(mutex_);
  for (const auto& [key, failure] : entries_) {
    if (key == target) return failure;
  }
  return std::nullopt;
}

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

}  // namespace melvra::stream

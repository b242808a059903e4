/*
 * Looks up request headers and passes one response to the engine's sink, with copies of a
 * responder sharing the flag that lets the first response through.
 */
#include "framework/api/scheme.h"

#include <algorithm>
#include <atomic>

namespace melvra::fw {

namespace {
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The cast matters: std::tolower is undefined for negative values, which a plain char
           // above 127 can have.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}
}  // namespace

const std::string* SchemeRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return &value;
  }
  // Null means absent; a header with an empty value still gives a pointer.
  return nullptr;
}

struct SchemeResponder::State {
  Sink sink;
  std::atomic<bool> answered{false};
  ~State() {
    if (!answered.exchange(true) && sink) sink(SchemeResponse{500, {}, {}});
  }
};

SchemeResponder::SchemeResponder(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

void SchemeResponder::respond(SchemeResponse response) const {
  if (!state_ || state_->answered.exchange(true)) return;
  if (state_->sink) state_->sink(std::move(response));
}

}  // namespace melvra::fw

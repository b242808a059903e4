// Custom URI schemes answered asynchronously by the application.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/api/types.h"

namespace melvra::fw {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct SchemeRequest {
  std::string method;
  std::string url;
  Headers headers;
  Bytes body;
  std::string webview;
  Origin origin;

  // The first header of that name, compared without case.
  const std::string* header(std::string_view name) const;
};

struct SchemeResponse {
  int status = 200;
  Headers headers;
  Bytes body;
};

// Sends the response exactly once, from any thread. Dropped unanswered, it
// answers 500 so that the page's fetch does not hang.
class SchemeResponder {
 public:
  using Sink = std::function<void(SchemeResponse)>;
  SchemeResponder() = default;
  explicit SchemeResponder(Sink sink);
  void respond(SchemeResponse response) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class AppHandle;
using SchemeHandler = std::function<void(const AppHandle&, SchemeRequest, SchemeResponder)>;

}  // namespace melvra::fw

/*
 * Builds one backend for the process with a runtime and client that work against it, and puts the
 * shared state back between tests. A global environment calls local_backend() in SetUp, so make()
 * runs before the first test body and later calls get the same instance. Handler, domain modes,
 * request list, fallback, routing and clock offset keep what a test did to them until reset()
 * runs.
 */
#include "protocol/local_backend.h"

#include <gtest/gtest.h>

#include "api/fallback.h"
#include "api/routing.h"
#include "api/server_clock.h"

namespace melvra::test {

namespace {

std::unique_ptr<LocalBackend> make() {
  auto local = std::make_unique<LocalBackend>();
  local->backend.apply_env();
  auto runtime = core::Runtime::create({.workers = 2});
  if (!runtime) throw std::runtime_error("runtime: " + runtime.error());
  local->runtime = std::move(*runtime);
  local->client = api::build_root_ca_client(*local->runtime);
  return local;
}

class Wiring : public ::testing::Environment {
 public:
  void SetUp() override { local_backend(); }
};

// The initialiser registers the environment before main starts the tests; googletest then owns and
// deletes it.
[[maybe_unused]] const auto* const kWiring = ::testing::AddGlobalTestEnvironment(new Wiring);

}  // namespace

void LocalBackend::reset() {
  backend.set_handler([](const BackendRequest& request) {
    return answer(200, R"({"path":")" + request.path + R"("})", "application/json");
  });
  backend.set_mode(Side::primary, DomainMode::serve);
  backend.set_mode(Side::fallback, DomainMode::serve);
  backend.require_signatures(true);
  backend.clear_requests();
  api::reset_api_fallback();
  api::routing_config().set(std::nullopt);
  api::server_clock_offset().store(0);
}

Reply answer(unsigned status, std::string body, std::optional<std::string> content_type) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  if (content_type) reply.headers.emplace_back("Content-Type", std::move(*content_type));
  return reply;
}

LocalBackend& local_backend() {
  static const std::unique_ptr<LocalBackend> instance = make();
  return *instance;
}

}  // namespace melvra::test

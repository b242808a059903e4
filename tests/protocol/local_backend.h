// One fake backend for a whole test process, with the program's real backend
// client pointed at it through the test hooks. It is wired in by a global
// test environment, before any test can read the backend domains (the
// program reads them once).
#pragma once

#include <memory>

#include "api/api_client.h"
#include "core/runtime.h"
#include "support/fake_backend.h"

namespace melvra::test {

struct LocalBackend {
  FakeBackend backend;
  std::unique_ptr<core::Runtime> runtime;
  std::shared_ptr<api::ApiClient> client;

  // Back to a plain serving backend answering {"path": <path>}, no requests
  // seen, no domain switch and no routing configuration.
  void reset();

  // A client of its own, without the pooled connections of earlier tests
  // (a domain set to refuse only refuses new connections).
  std::shared_ptr<api::ApiClient> fresh_client() { return api::build_root_ca_client(*runtime); }

  template <typename T>
  T run(core::Task<T> task) {
    return runtime->block_on(std::move(task));
  }
};

LocalBackend& local_backend();

// An answer with exactly these headers (the helpers of the test server add a
// Content-Type of their own).
Reply answer(unsigned status, std::string body, std::optional<std::string> content_type);

}  // namespace melvra::test

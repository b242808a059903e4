// Runs an app on the model back end while a test body runs on a thread of
// its own, as a command's task or the blocking pool would.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "framework/api/app.h"
#include "framework/model/model_backend.h"

namespace melvra::test {

// The exit code of an app whose body ran to its end.
inline constexpr int kBodyDone = 42;

// `prepare` runs first on the main thread (listeners and the like); then
// `body` runs on its own thread and the app exits with kBodyDone. Returns
// the app's exit code, or -1 when it could not be built.
inline int run_model_app(fw::Builder& builder, fw::Context context, std::shared_ptr<fw::model::ModelBackend> backend,
                         const std::function<void(const fw::AppHandle&)>& body,
                         const std::function<void(const fw::AppHandle&)>& prepare = {}) {
  std::thread worker;
  builder.setup([&](const fw::AppHandle& app) -> fw::Result<> {
    if (prepare) prepare(app);
    worker = std::thread([&body, app] {
      body(app);
      app.exit(kBodyDone);
    });
    return {};
  });
  auto app = builder.build(std::move(context), std::move(backend));
  EXPECT_TRUE(app) << (app ? "" : app.error());
  if (!app) return -1;
  const int code = app->run();
  if (worker.joinable()) worker.join();
  return code;
}

}  // namespace melvra::test

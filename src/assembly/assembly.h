// Assembly of the application, in the order `run` performs it: shared
// state and the backend client, plugins, the backend scheme, the stream
// server, managed state, the dispatcher, the set-up hook and the compiled
// context. The window back end and the headless driver both build their app
// from this; neither links the other's engine. The environment (proxy
// variables, browser switches) is already written by process start.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "core/thread.h"
#include "framework/api/app.h"
#include "assembly/process.h"
#include "modules/app_state.h"
#include "stream/state.h"

namespace melvra::assembly {

inline constexpr std::string_view kBridgeScheme = "melvra-request";

struct Assembled {
  fw::Builder builder;
  fw::Context context;
  modules::SharedAppState state;
  std::optional<std::string> proxy_url;
};

// `startup` is the start-up runtime, which keeps the stream listener and the
// backend client; `environment` is what `prepare_environment` settled.
Assembled assemble(core::Runtime& startup, StartEnvironment environment, std::vector<std::string> args);

// Starts the loopback stream server; its state, for the app to manage, or an
// error text when it could not bind.
fw::Result<std::shared_ptr<stream::StreamState>> start_stream_server(core::Runtime& startup,
                                                                     const std::optional<std::string>& proxy_url);

// Builds the compiled context on a thread of its own with an 8 MiB stack,
// started at construction; `take` waits for it (a failure there ends the
// process).
class ContextBuild {
 public:
  ContextBuild();
  fw::Context take();

 private:
  std::shared_ptr<std::optional<fw::Context>> context_;  // shared with the thread
  core::Thread thread_;
};

// Builds the app on `backend`; a failure is fatal ("Failed to start
// application").
fw::App build_app(Assembled assembled, std::shared_ptr<fw::Backend> backend);

}  // namespace melvra::assembly

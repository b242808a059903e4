#include "main/assembly.h"

#include <fmt/format.h>

#include "app/setup.h"
#include "config/context.h"
#include "core/crash.h"
#include "main/commands.h"

namespace melvra::main {

Assembled assemble(core::Runtime& /*startup*/, std::vector<std::string> args) {
  Assembled out;
  out.state = std::make_shared<app::AppState>();
  out.builder.args(std::move(args));
  out.builder.manage(out.state);
  out.builder.invoke_handler(&invoke_handler);
  out.builder.setup([state = out.state](const fw::AppHandle& handle) { return app::setup_app(handle, state); });
  out.context = config::generated_context();
  return out;
}

fw::App build_app(Assembled assembled, std::shared_ptr<fw::Backend> backend) {
  auto app = assembled.builder.build(std::move(assembled.context), std::move(backend));
  if (!app) crash::panic(fmt::format("Failed to start application: {}", app.error()));
  return std::move(*app);
}

}  // namespace melvra::main

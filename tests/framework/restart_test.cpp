// Restart: the plugins' restart hooks run before the new process starts, so
// that it finds the instance lock and socket free.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "framework/api/app.h"
#include "framework/model/model_backend.h"
#include "framework/plugins/plugins.h"
#include "support/temp_home.h"

namespace melvra::fw {
namespace {

namespace fs = std::filesystem;

// Holds the instance lock, then restarts; the back end reports what the new
// process would find when it starts it.
[[noreturn]] void restart_holding_the_lock() {
  test::TempHome home;
  const fs::path folder = home.path() / "run" / "test.melvra.app";
  auto backend = std::make_shared<model::ModelBackend>();
  backend->set_observer({.on_relaunch = [folder](const std::vector<std::string>& args) {
    const int fd = ::open((folder / "instance.lock").c_str(), O_RDWR | O_CLOEXEC);
    const bool lock_free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    const bool socket_gone = !fs::exists(folder / "instance.sock");
    std::fprintf(stderr, "relaunch %s: lock %s, socket %s\n", args.empty() ? "" : args[0].c_str(),
                 lock_free ? "free" : "held", socket_gone ? "gone" : "there");
  }});
  Builder builder;
  builder.args({"melvra", "--tray"});
  builder.plugin(plugins::single_instance([](const AppHandle&, const std::vector<std::string>&, const std::string&) {}));
  builder.setup([](const AppHandle& app) -> Result<> { app.restart(); });
  Context context;
  context.identifier = "test.melvra.app";
  auto app = builder.build(std::move(context), backend);
  if (!app) {
    std::fprintf(stderr, "build failed: %s\n", app.error().c_str());
    std::_Exit(3);
  }
  if (!fs::exists(folder / "instance.sock")) std::_Exit(4);  // the plugin did not take the instance
  app->run();
  std::_Exit(5);  // restart never returns
}

TEST(Restart, TheInstanceLockAndSocketAreFreeBeforeTheNewProcessStarts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(restart_holding_the_lock(), ::testing::ExitedWithCode(0), "relaunch --tray: lock free, socket gone");
}

}  // namespace
}  // namespace melvra::fw

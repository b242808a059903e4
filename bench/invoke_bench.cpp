// One invoke through the real dispatcher on the in-process back end, beside
// answering the same invoke without dispatching it: the difference is what
// the permission check, the name lookup and the command body add.
//
// The app is built once, with the real assembly, and the benchmarks run on
// its main thread, where the engine delivers invokes.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "core/log.h"
#include "framework/model/model_backend.h"
#include "assembly/assembly.h"

namespace {

namespace fw = melvra::fw;
using fw::Json;

std::shared_ptr<fw::model::ModelBackend> g_backend;

fw::Invoke page_invoke(std::string command, fw::Resolver resolver) {
  fw::Invoke invoke;
  invoke.command = std::move(command);
  invoke.window = "main";
  invoke.webview = "main";
  invoke.origin = fw::Origin::app();
  invoke.resolver = std::move(resolver);
  return invoke;
}

void BM_InvokeGetAppVersion(benchmark::State& state) {
  auto& host = g_backend->host();
  Json answer;
  std::int64_t answered = 0;
  const auto sink = [&](fw::Result<Json> result) {
    if (result) answer = std::move(*result);
    ++answered;
  };
  for (auto _ : state) {
    host.on_invoke(page_invoke("get_app_version", fw::Resolver(sink)));
    benchmark::DoNotOptimize(answer);
  }
  if (answered != static_cast<std::int64_t>(state.iterations()) || answer != "2.3.7.3") {
    state.SkipWithError("get_app_version was not answered on the spot with the version");
  }
}
BENCHMARK(BM_InvokeGetAppVersion);

void BM_AnswerWithoutDispatch(benchmark::State& state) {
  Json answer;
  const auto sink = [&](fw::Result<Json> result) {
    if (result) answer = std::move(*result);
  };
  for (auto _ : state) {
    fw::Invoke invoke = page_invoke("get_app_version", fw::Resolver(sink));
    invoke.resolver.resolve("2.3.7.3");
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_AnswerWithoutDispatch);

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using namespace melvra;
  // A home of its own, written before any thread starts: the set-up hook
  // makes the data folder there.
  std::string home = (fs::temp_directory_path() / "melvra-bench-XXXXXX").string();
  if (::mkdtemp(home.data()) == nullptr) return 1;
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (fs::path(home) / "run").c_str(), 1);
  ::setenv("MELVRA_OFFLINE", "1", 1);
  fs::create_directories(fs::path(home) / "run");

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  log::init_from_env();
  auto environment = assembly::prepare_environment();
  auto startup = core::Runtime::create({.workers = 2, .stack_size = 2 * 1024 * 1024});
  if (!startup) {
    std::fprintf(stderr, "runtime: %s\n", startup.error().c_str());
    return 1;
  }
  g_backend = std::make_shared<fw::model::ModelBackend>();
  auto app = assembly::build_app(assembly::assemble(**startup, std::move(environment), {argv[0]}), g_backend);
  const fw::AppHandle handle = app.handle();
  g_backend->post([handle] {
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    handle.exit(0);
  });
  const int code = app.run();
  std::error_code ignored;
  fs::remove_all(home, ignored);
  std::fflush(nullptr);
  // As the driver does: the app's threads are not joined on the way out.
  std::_Exit(code);
}

// The price of a log call whose level is off, against a loop that makes one
// empty DoNotOptimize call; and, for contrast, the same log call with its
// level on, formatted into a sink that drops it.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "core/log.h"

namespace {

void BM_EmptyCall(benchmark::State& state) {
  int x = 42;
  for (auto _ : state) benchmark::DoNotOptimize(x);
}
BENCHMARK(BM_EmptyCall);

void BM_LogOff(benchmark::State& state) {
  // The process's default: no logger installed, every level off. The
  // arguments are made opaque once; a disabled call must not touch them, and
  // the level check itself (one relaxed load) still runs on every pass.
  int x = 42;
  std::string str = "payload";
  benchmark::DoNotOptimize(x);
  benchmark::DoNotOptimize(str);
  for (auto _ : state) {
    MELVRA_INFO("melvra_lib::bench", melvra::log::tag::io, "value {} {}", x, str);
  }
}
BENCHMARK(BM_LogOff);

void BM_LogOnNullSink(benchmark::State& state) {
  melvra::log::replace(melvra::log::Filter::parse("melvra_lib::bench=info"),
                       [](melvra::log::Level, std::string_view, std::string_view message) {
                         benchmark::DoNotOptimize(message.data());
                       });
  int x = 42;
  std::string str = "payload";
  for (auto _ : state) {
    benchmark::DoNotOptimize(x);
    benchmark::DoNotOptimize(str);
    MELVRA_INFO("melvra_lib::bench", melvra::log::tag::io, "value {} {}", x, str);
  }
  // Back to nothing enabled, as the process starts.
  melvra::log::replace(melvra::log::Filter::parse("off"), nullptr);
}
BENCHMARK(BM_LogOnNullSink);

}  // namespace

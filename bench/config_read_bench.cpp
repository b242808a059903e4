// Reading a full runtime configuration, beside a deep copy of the same
// document as the reference for the cost of building values of that size.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "app/runtime_config.h"

namespace {

const nlohmann::json& full_configuration() {
  static const nlohmann::json document = nlohmann::json::parse(R"({
    "window": {"minimizetotray": true, "autolaunch": true, "maximized_scale": 125, "default_scale": 100},
    "overlay": {"mode": "compact", "position": "top_right", "opacity": 0.85, "size": 1.25, "w": 320, "h": 96},
    "routing": {
      "platforms": {
        "alpha": {"use_proxy": true, "token": "token-alpha-0123456789abcdef", "oauth": "oauth-alpha-0123456789"},
        "beta": {"use_proxy": false, "token": "token-beta-0123456789abcdef", "oauth": "oauth-beta-0123456789"},
        "gamma": {"use_proxy": true, "token": "token-gamma-0123456789abcdef", "oauth": "oauth-gamma-0123456789"},
        "delta": {"use_proxy": false, "token": "token-delta-0123456789abcdef", "oauth": "oauth-delta-0123456789"}
      },
      "proxy": {"url": "socks5://user:secret@127.0.0.1:1080", "stream_delivery": "proxied", "proxy_mode": "selected"}
    },
    "language": "en",
    "discord": true,
    "zapret": "general-alt"
  })");
  return document;
}

void BM_ReadConfiguration(benchmark::State& state) {
  const auto& document = full_configuration();
  for (auto _ : state) {
    auto config = melvra::app::read_configuration(document);
    benchmark::DoNotOptimize(config);
  }
}
BENCHMARK(BM_ReadConfiguration);

void BM_CopyConfigurationDocument(benchmark::State& state) {
  const auto& document = full_configuration();
  for (auto _ : state) {
    nlohmann::json copy = document;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyConfigurationDocument);

}  // namespace

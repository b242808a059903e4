// Rewriting an HLS playlist the size of a long recording: a header, then
// EXTINF lines, each followed by the relative name of its segment, the same
// shape as the playlist bench/stream/run.sh serves. The argument is the line
// count; run.sh holds the 5,000-line case to its goal (at most 1 ms). Beside it,
// the part of that work that resolves each segment name against the
// playlist's URL, so that a run shows how much of the time the URL parser takes.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "core/url/url.h"
#include "stream/playlist.h"

namespace {

constexpr std::string_view kTarget = "http://127.0.0.1:8080/media/playlist.m3u8";
constexpr std::uint16_t kProxyPort = 45123;

// Three header lines, segments of two lines each, and the end tag.
std::string make_playlist(std::int64_t lines) {
  std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:4\n";
  const std::int64_t segments = (lines - 4) / 2;
  for (std::int64_t i = 0; i < segments; ++i) {
    fmt::format_to(std::back_inserter(text), "#EXTINF:4.000,\nseg{:05}.ts\n", i);
  }
  text += "#EXT-X-ENDLIST\n";
  return text;
}

void BM_RewritePlaylist(benchmark::State& state) {
  const std::string body = make_playlist(state.range(0));
  std::size_t out_bytes = 0;
  for (auto _ : state) {
    std::string rewritten = melvra::stream::rewrite_playlist(body, kTarget, kProxyPort);
    out_bytes = rewritten.size();
    benchmark::DoNotOptimize(rewritten);
  }
  state.counters["in_bytes"] = static_cast<double>(body.size());
  state.counters["out_bytes"] = static_cast<double>(out_bytes);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_RewritePlaylist)->Arg(5000)->Arg(50000)->Unit(benchmark::kMicrosecond);

// The segment names of the same playlist, each resolved and serialised as the
// rewriting does, and nothing else.
void BM_ResolveSegmentNames(benchmark::State& state) {
  const auto base = melvra::core::url::parse(kTarget);
  if (!base) {
    state.SkipWithError("the base URL does not parse");
    return;
  }
  std::vector<std::string> names;
  for (std::int64_t i = 0; i < (state.range(0) - 4) / 2; ++i) names.push_back(fmt::format("seg{:05}.ts", i));
  for (auto _ : state) {
    for (const auto& name : names) {
      const auto resolved = melvra::core::url::parse(name, &*base);
      std::string href = resolved ? resolved->href() : std::string();
      benchmark::DoNotOptimize(href);
    }
  }
}
BENCHMARK(BM_ResolveSegmentNames)->Arg(5000)->Unit(benchmark::kMicrosecond);

}  // namespace

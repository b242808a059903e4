#include "modules/shazam/shazam_command.h"

#include <atomic>
#include <memory>

#include "core/args.h"
#include "modules/shazam/capture.h"
#include "modules/shazam/signature.h"

namespace melvra::modules {

namespace {

constexpr double kDefaultSeconds = 5.0;

// Raises the capture's stop flag when the command's task ends, however it
// ends.
struct StopOnExit {
  std::shared_ptr<std::atomic<bool>> flag;
  ~StopOnExit() { flag->store(true); }
};

}  // namespace

core::Task<fw::Result<fw::Reply>> shazam_command(fw::AppHandle app, fw::Invoke invoke) {
  const auto duration = core::args::optional<double>(invoke.args_or_empty(), "durationSecs", "shazam");
  if (!duration) co_return std::unexpected(duration.error());
  const auto seconds = static_cast<float>(duration->value_or(kDefaultSeconds));

  const StopOnExit stop{std::make_shared<std::atomic<bool>>(false)};
  // The pool outlives neither the runtime's context nor a stop of it: a
  // capture running when the app ends sees the context stopped.
  auto& io = app.runtime().io();
  auto capture = [seconds, flag = stop.flag, &io] {
    return capture_loopback_audio(seconds, [&] { return flag->load() || io.stopped(); });
  };
  auto captured = co_await core::run_blocking(app.blocking(), std::move(capture));
  if (!captured) co_return std::unexpected("Join: " + captured.error());
  if (!*captured) co_return std::unexpected("Capture: " + captured->error());
  CaptureResult audio = std::move(**captured);
  if (audio.samples.empty() || audio.rate == 0) co_return fw::Json(nullptr);

  const auto sample_ms =
      static_cast<std::uint32_t>(static_cast<std::uint64_t>(audio.samples.size()) * 1000U / audio.rate);
  auto sign = [audio = std::move(audio)] { return shazam_signature(audio.samples, audio.rate); };
  auto signature = co_await core::run_blocking(app.blocking(), std::move(sign));
  if (!signature) co_return std::unexpected("Sig: " + signature.error());

  fw::OrderedJson reply;
  reply["signature"] = std::move(*signature);
  reply["sampleMs"] = sample_ms;
  co_return fw::Reply(std::move(reply));
}

}  // namespace melvra::modules

// The `shazam` command: records `durationSecs` seconds (default 5) of what
// the speakers play and answers {"signature": <data URL>, "sampleMs": <ms of
// audio it covers>} in that order, or null when nothing was captured (a
// duration of zero or less). Errors: "Capture: <step>: <text>", "Join: {}",
// "Sig: {}". The capture and the signature run on the blocking pool; the
// capture stops when the command's task goes away or the runtime stops.
#pragma once

#include "core/runtime.h"
#include "framework/api/app.h"
#include "framework/api/invoke.h"

namespace melvra::modules {

core::Task<fw::Result<fw::Reply>> shazam_command(fw::AppHandle app, fw::Invoke invoke);

}  // namespace melvra::modules

// The argument readers of the commands that take records from the pages:
// configure_runtime, storage, request, files, downloads, deeplink and hotkey.
// The input is the arguments object as JSON text; every reader sees it.
// Errors are never empty, and records that have a writer read back to
// themselves.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/records.h"
#include "app/runtime_config.h"
#include "core/args.h"
#include "core/storage.h"
#include "core/storage_action.h"
#include "fuzz_support.h"
#include "modules/deeplink_command.h"
#include "modules/downloads.h"
#include "modules/files/files_command.h"
#include "modules/hotkeys.h"

namespace args = melvra::core::args;
namespace modules = melvra::modules;

namespace {

template <typename T>
void read_argument(const nlohmann::json& given, std::string_view key, std::string_view command) {
  const auto value = args::required<T>(given, key, command);
  if (!value) {
    FUZZ_CHECK(!value.error().empty());
    FUZZ_CHECK(melvra::core::is_valid_utf8(value.error()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto given = nlohmann::json::parse(data, data + size, nullptr, false);
  if (given.is_discarded()) return 0;

  read_argument<melvra::app::Configuration>(given, "configuration", "configure_runtime");
  read_argument<melvra::core::StorageAction>(given, "action", "storage");
  read_argument<modules::FilesAction>(given, "action", "files");
  read_argument<modules::DownloadsAction>(given, "action", "downloads");
  read_argument<modules::DeeplinkAction>(given, "action", "deeplink");
  read_argument<modules::HotkeyAction>(given, "action", "hotkey");

  const auto options = args::required<melvra::api::ApiRequestOptions>(given, "options", "request");
  if (options) {
    // The writer always names the target, so compare what is written.
    const auto written = melvra::api::to_json(*options);
    const auto again = melvra::api::read_request_options(nlohmann::json(written));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(melvra::api::to_json(*again) == written);
  }
  const auto track = args::required<modules::LocalTrack>(given, "track", "files");
  if (track) {
    const auto again = melvra::core::json::read<modules::LocalTrack>(modules::to_json(*track));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(modules::to_json(*again) == modules::to_json(*track));
  }
  return 0;
}

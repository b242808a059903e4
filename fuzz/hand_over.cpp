// The message a later start hands to the running instance, as the listener
// reads whatever a peer sends: never a throw; what reads is written again to
// a message that reads back the same and is valid UTF-8. And any bytes as
// arguments (cut at each line feed, the last piece the folder) survive being
// written and read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/storage.h"
#include "framework/plugins/hand_over.h"
#include "fuzz_support.h"

namespace plugins = melvra::fw::plugins;

namespace {

void check_round_trip(const plugins::HandOver& handed) {
  const std::string message = plugins::write_hand_over(handed);
  FUZZ_CHECK(melvra::core::is_valid_utf8(message));
  const auto again = plugins::read_hand_over(message);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->args == handed.args);
  FUZZ_CHECK(again->cwd == handed.cwd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto read = plugins::read_hand_over(text)) {
    check_round_trip(*read);
  } else {
    FUZZ_CHECK(!read.error().empty());
  }

  plugins::HandOver handed;
  std::string_view rest = text;
  for (auto cut = rest.find('\n'); cut != std::string_view::npos; cut = rest.find('\n')) {
    handed.args.emplace_back(rest.substr(0, cut));
    rest.remove_prefix(cut + 1);
  }
  handed.cwd = rest;
  check_round_trip(handed);
  return 0;
}

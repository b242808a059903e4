// The deep-link dispatcher on an app of the model back end, built once: the
// input as the URL list that the URL-scheme plugin hands over, and as one
// link given to the deeplink command. Every link the dispatcher accepts
// reaches the pages as exactly one "deep-link:" event carrying the link as it
// was given; a refused one raises none and says why. No log line shows what
// follows a link's first "?" or "#".
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/context.h"
#include "core/log.h"
#include "core/storage.h"
#include "core/url/url.h"
#include "framework/api/app.h"
#include "framework/model/model_backend.h"
#include "fuzz_support.h"
#include "modules/deeplinks.h"

namespace fw = melvra::fw;
namespace modules = melvra::modules;

namespace {

struct Harness {
  std::unique_ptr<fw::App> app;
  std::vector<fw::Event> seen;
  std::string logged;
};

Harness& harness() {
  static Harness* made = [] {
    auto* out = new Harness;
    // Info lines, kept: the dispatcher works out what it logs only when
    // they are on.
    melvra::log::replace(melvra::log::Filter::parse("info"),
                         [out](melvra::log::Level, std::string_view, std::string_view line) {
                           out->logged.append(line).push_back('\n');
                         });
    fw::Builder builder;
    auto app = builder.build(melvra::config::generated_context(), std::make_shared<fw::model::ModelBackend>());
    if (!app) std::abort();
    out->app = std::make_unique<fw::App>(std::move(*app));
    const auto handle = out->app->handle();
    for (const char* name : {"deep-link:track", "deep-link:playlist", "deep-link:album", "deep-link:artist",
                             "deep-link:oauth", "deep-link:room", "deep-link:profile", "deep-link:gift",
                             "deep-link:preset", "deep-link:share"}) {
      handle.listen(name, [out](const fw::Event& event) { out->seen.push_back(event); });
    }
    return out;
  }();
  return *made;
}

// What follows the first "?" or "#" of a link (a text that parses as a URL),
// when it is a text no rewriting of the part before it can produce: long
// enough, letters and digits only, and not within that part in any case,
// which is plain ASCII without percent signs. Any other text is no link, and
// logs show it as it is.
std::string secret_tail(std::string_view text) {
  if (!melvra::core::url::parse(text)) return {};
  const auto mark = text.find_first_of("?#");
  if (mark == std::string_view::npos) return {};
  const std::string_view head = text.substr(0, mark);
  const std::string_view tail = text.substr(mark + 1);
  if (tail.size() < 8) return {};
  for (const char c : tail) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return {};
  }
  std::string lower;
  for (const char c : head) {
    if (c <= ' ' || c > '~' || c == '%') return {};
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (head.find(tail) != std::string_view::npos || lower.find(tail) != std::string::npos) return {};
  return std::string(tail);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Harness& h = harness();
  const auto app = h.app->handle();
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string secret = secret_tail(text);
  FUZZ_CHECK(secret.empty() || modules::loggable_link(text).find(secret) == std::string::npos);
  h.logged.clear();

  // The plugin's list, as JSON.
  h.seen.clear();
  modules::on_open_url(app, fw::Event{"deep-link://new-url", fw::Json::parse(text, nullptr, false)});
  for (const auto& event : h.seen) FUZZ_CHECK(event.payload.is_string());
  modules::on_open_url(app, fw::Event{"deep-link://new-url", fw::Json::array({text})});
  FUZZ_CHECK(secret.empty() || h.logged.find(secret) == std::string::npos);

  // One link, as the page's command passes it: always valid UTF-8.
  if (!melvra::core::is_valid_utf8(text)) return 0;
  h.seen.clear();
  const auto handled = modules::handle_deep_link(text, app);
  FUZZ_CHECK(secret.empty() || h.logged.find(secret) == std::string::npos);
  if (handled) {
    FUZZ_CHECK(h.seen.size() == 1);
    FUZZ_CHECK(h.seen.front().payload == text);
  } else {
    FUZZ_CHECK(h.seen.empty());
    FUZZ_CHECK(handled.error().starts_with("Неподдерживаемый"));
  }
  return 0;
}

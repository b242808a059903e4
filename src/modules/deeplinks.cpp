#include "modules/deeplinks.h"

#include <fstream>
#include <sstream>

#include "core/log.h"
#include "core/url/url.h"

namespace melvra::modules {

namespace {

constexpr const char* kTarget = "melvra_lib::modules::deeplinks";

std::optional<std::string> read_text(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::stringstream buffer;
  buffer << file.rdbuf();
  if (file.bad()) return std::nullopt;
  return buffer.str();
}

core::Task<std::optional<std::string>> read_on_pool(const fw::AppHandle& app, std::string path) {
  auto job = [path = std::move(path)] { return read_text(path); };
  auto read = co_await core::run_blocking(app.blocking(), std::move(job));
  co_return read ? std::move(*read) : std::nullopt;
}

}  // namespace

core::MutexCell<std::set<std::string>>& playlist_imports() {
  static core::MutexCell<std::set<std::string>> imports;
  return imports;
}

fw::Result<> handle_deep_link(const std::string& /*url*/, const fw::AppHandle& /*app*/) {
  // The dispatcher of the link kinds comes with the media library.
  return {};
}

void on_open_url(const fw::AppHandle& app, const fw::Event& event) {
  const fw::Json& payload = event.payload;
  if (!payload.is_array()) return;
  for (const auto& entry : payload) {
    if (!entry.is_string()) continue;
    const std::string url = entry.get<std::string>();
    const auto parsed = core::url::parse(url);
    if (!parsed || parsed->scheme() != "melvra") continue;
    if (auto handled = handle_deep_link(url, app); !handled) {
      MELVRA_ERROR(kTarget, log::tag::net, "deep link processing error: {}", handled.error());
    }
  }
}

core::Task<void> deliver_playlist_file(fw::AppHandle app, std::string path) {
  auto text = co_await read_on_pool(app, path);
  if (text) {
    (void)app.emit("deep-link:playlist", *text);
    co_await core::sleep_for(std::chrono::seconds(2));
  }
  playlist_imports().with([&](std::set<std::string>& imports) { imports.erase(path); });
}

core::Task<void> emit_deferred_startup_files(fw::AppHandle app, std::vector<std::string> presets,
                                             std::vector<std::string> playlists) {
  co_await core::sleep_for(std::chrono::seconds(1));
  if (!app.window("main")) co_return;
  for (const auto& preset : presets) {
    (void)app.emit("file:preset", preset);
    MELVRA_INFO(kTarget, log::tag::io, "deferred preset event sent to window");
  }
  for (const auto& playlist : playlists) {
    auto text = co_await read_on_pool(app, playlist);
    if (!text) continue;
    (void)app.emit("deep-link:playlist", *text);
    MELVRA_INFO(kTarget, log::tag::io, "playlist imported on startup");
  }
}

}  // namespace melvra::modules

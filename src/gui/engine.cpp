#include "gui/engine.h"

#include <cstdlib>
#include <filesystem>

#include "config/identity.h"
#include "framework/assets/provider.h"
#include "framework/assets/resolver.h"
#include "framework/gtk/gtk_backend.h"
#include "assembly/process.h"
#include "melvra_web_assets.h"
#include "platform/folders.h"

namespace melvra::gui {

namespace {

// $XDG_DATA_HOME/melvra and $XDG_CACHE_HOME/melvra; WebKit's own defaults
// when the home is not known.
void web_engine_folders(fw::gtk::Options& options) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return;
  const auto places = platform::folders::process_environment(home);
  options.data_directory = platform::folders::base_folder(places, platform::folders::Base::data) / "melvra";
  options.cache_directory = platform::folders::base_folder(places, platform::folders::Base::cache) / "melvra";
}

}  // namespace

fw::Result<std::shared_ptr<fw::Backend>> create_engine() {
  auto assets = std::make_shared<fw::assets::EmbeddedAssets>(asset_tables::melvra_web_assets());
  fw::gtk::Options options;
  options.assets = [assets](std::string_view path) -> std::optional<fw::gtk::AppAsset> {
    auto resolved = fw::assets::resolve(*assets, path);
    if (!resolved) return std::nullopt;
    return fw::gtk::AppAsset{std::move(resolved->bytes), std::string(resolved->content_type)};
  };
  // The windows carry the identifier, the name of the installed desktop entry.
  options.app_id = std::string(config::kIdentifier);
  // The web engine names its folders after the program name GTK gives it,
  // now the identifier, which names the app's own data folder too: its
  // storage stays where it has been so far.
  web_engine_folders(options);
  if (const char* args = std::getenv(assembly::kBrowserArgsVariable); args != nullptr) options.browser_args = args;
  auto backend = fw::gtk::GtkBackend::create(std::move(options));
  if (!backend) return std::unexpected(std::move(backend.error()));
  return std::shared_ptr<fw::Backend>(std::move(*backend));
}

}  // namespace melvra::gui

#include "app/setup.h"

#include "core/storage.h"

namespace melvra::app {

fw::Result<> setup_app(const fw::AppHandle& app, const SharedAppState& /*state*/) {
  const auto data_dir = core::app_data_dir([&app] { return app.home_dir(); });
  if (!data_dir) return std::unexpected(data_dir.error());
  if (auto made = core::ensure_directory(*data_dir); !made) return made;
  if (auto made = core::ensure_directory(*data_dir / "audio"); !made) return made;
  if (auto main = app.window("main")) (void)main->show();
  return {};
}

}  // namespace melvra::app

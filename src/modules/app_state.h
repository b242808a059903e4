// The one shared record of the application, behind one mutex. Held by the
// framework's managed state, the set-up hook and the main window's handler.
#pragma once

#include <memory>
#include <mutex>

namespace melvra::modules {

struct AppFlags {
  bool is_quitting = false;
  bool minimize_to_tray = true;
  bool autolaunch_enabled = false;
};

class AppState {
 public:
  AppFlags get() const {
    std::lock_guard lock(mutex_);
    return flags_;
  }
  // Runs `f` with the flags under the lock; for decisions that read and write.
  template <typename F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(flags_);
  }

 private:
  mutable std::mutex mutex_;
  AppFlags flags_;
};

using SharedAppState = std::shared_ptr<AppState>;

}  // namespace melvra::modules

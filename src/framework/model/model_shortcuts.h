// Global shortcuts in the model: registrations are recorded, the user's
// key presses are played with `press`, and a claim can be made to fail the
// way a desktop refuses one that another program holds.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "framework/api/shortcuts.h"

namespace melvra::fw::model {

class ModelShortcutHost final : public ShortcutHost {
 public:
  // ---- ShortcutHost (main thread) ----
  Result<> register_shortcut(const Shortcut& shortcut) override;
  Result<> unregister_shortcut(const Shortcut& shortcut) override;
  Result<> unregister_all() override;
  bool is_registered(const Shortcut& shortcut) const override;
  void set_listener(ShortcutListener listener) override;

  // ---- test and driver surface ----
  // Main thread. The user presses (or lets go of) the combination written in
  // `accelerator`; pressing twice without a release is a held-down key
  // repeating. The listener hears it before this returns. Errors: the text
  // does not parse, or nothing registered the combination (on a desktop the
  // keys would then go to the focused window).
  Result<> press(std::string_view accelerator, ShortcutState state);
  // Any thread. The next call of `operation` ("register", "unregister" or
  // "unregister_all") fails with `error`.
  void fail_next(std::string operation, std::string error);
  // Any thread. The registered shortcuts' texts, in shortcut order.
  std::vector<std::string> registered() const;
  // {"registered": [texts]}
  Json inspect() const;

 private:
  Result<> take_failure(const std::string& operation);

  mutable std::mutex mutex_;
  std::vector<Shortcut> registered_;
  std::map<std::string, std::string> failures_;
  ShortcutListener listener_;
};

}  // namespace melvra::fw::model

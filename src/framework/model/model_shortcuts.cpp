/*
 * Keeps the registered shortcuts in one sorted vector and plays key presses against it, with all
 * shared members guarded by a single mutex. `registered_` stays ordered and free of duplicates,
 * which the binary searches rely on. Registering and both ways of unregistering first consume a
 * failure planted by `fail_next`, so a planted error wins over the real outcome and leaves the
 * list as it was. A press is looked up in the list and then passed to the listener on the caller's
 * thread.
 */
#include "framework/model/model_shortcuts.h"

#include <algorithm>

#include <fmt/format.h>

namespace melvra::fw::model {

// The caller must hold `mutex_`. Success means that no failure was planted; a planted one is
// erased as it is returned, so it strikes once.
Result<> ModelShortcutHost::take_failure(const std::string& operation) {
  const auto found = failures_.find(operation);
  if (found == failures_.end()) return {};
  std::string error = std::move(found->second);
  failures_.erase(found);
  return std::unexpected(std::move(error));
}

Result<> ModelShortcutHost::register_shortcut(const Shortcut& shortcut) {
  std::lock_guard lock(mutex_);
  if (auto failure = take_failure("register"); !failure) return failure;
  // Inserting at the lower bound keeps the order, and an equal shortcut, if there is one, sits
  // exactly here.
  const auto at = std::ranges::lower_bound(registered_, shortcut);
  if (at != registered_.end() && *at == shortcut) {
    return std::unexpected(fmt::format("{} is already registered", shortcut_text(shortcut)));
  }
  registered_.insert(at, shortcut);
  return {};
}

Result<> ModelShortcutHost::unregister_shortcut(const Shortcut& shortcut) {
  std::lock_guard lock(mutex_);
  if (auto failure = take_failure("unregister"); !failure) return failure;
  const auto at = std::ranges::find(registered_, shortcut);
  if (at == registered_.end()) return std::unexpected(fmt::format("{} is not registered", shortcut_text(shortcut)));
  registered_.erase(at);
  return {};
}

Result<> ModelShortcutHost::unregister_all() {
  std::lock_guard lock(mutex_);
  if (auto failure = take_failure("unregister_all"); !failure) return failure;
  registered_.clear();
  return {};
}

bool ModelShortcutHost::is_registered(const Shortcut& shortcut) const {
  std::lock_guard lock(mutex_);
  return std::ranges::binary_search(registered_, shortcut);
}

void ModelShortcutHost::set_listener(ShortcutListener listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

Result<> ModelShortcutHost::press(std::string_view accelerator, ShortcutState state) {
  auto shortcut = parse_shortcut(accelerator);
  if (!shortcut) return std::unexpected(shortcut.error());
  ShortcutListener listener;
  {
    std::lock_guard lock(mutex_);
    if (!std::ranges::binary_search(registered_, *shortcut)) {
      return std::unexpected(fmt::format("{} is not registered", shortcut_text(*shortcut)));
    }
    // The copy stays callable even if `set_listener` replaces the member meanwhile.
    listener = listener_;
  }
  // Outside the lock: the listener may register or release shortcuts.
  if (listener) listener(*shortcut, state);
  return {};
}

void ModelShortcutHost::fail_next(std::string operation, std::string error) {
  std::lock_guard lock(mutex_);
  // Planting again for the same operation replaces the error still waiting; failures do not queue
  // up.
  failures_.insert_or_assign(std::move(operation), std::move(error));
}

std::vector<std::string> ModelShortcutHost::registered() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> texts;
  for (const auto& shortcut : registered_) texts.push_back(shortcut_text(shortcut));
  return texts;
}

// `registered` takes the lock itself, so taking it here as well would deadlock.
Json ModelShortcutHost::inspect() const { return Json{{"registered", registered()}}; }

}  // namespace melvra::fw::model

// The framework's own command families that every app has without
// registering a plugin: "app", "event", "image", "path", "resources",
// "window" and "webview". The pages reach them as "plugin:<family>|<command>"
// once the permission authority grants them.
//
// Arguments and answers, in short (the `label` of a window or web view
// defaults to the caller's own):
//   app       version, name, identifier, framework_version -> text;
//             bundle_type -> null; register_listener / remove_listener
//             {event, handler} -> null
//   event     emit {event, payload}; emit_to {target, event, payload};
//             listen {event, target, handler} -> id; unlisten {event, eventId}
//   image     new {rgba, width, height}, from_bytes {bytes}, from_path {path}
//             -> resource id; rgba {rid} -> bytes; size {rid} -> {width, height}
//   path      basename {path, ext?}, dirname, extname, is_absolute,
//             normalize {path}; join / resolve {paths};
//             resolve_directory {directory, path?}
//   resources close {rid}
//   window    the state queries and setters the permission data grants
//   webview   get_all_webviews, webview_position, webview_size,
//             internal_toggle_devtools, set_webview_zoom {label, value}
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/api/app.h"

namespace melvra::fw {

// What `framework_version` answers.
inline constexpr std::string_view kFrameworkVersion = "1.0.0";

// Handles that pages hold on native objects (images for now), by resource
// id. One table per app, kept in the managed state.
class ResourceTable {
 public:
  using Id = std::uint32_t;
  Id add_image(Icon image);
  Result<std::shared_ptr<const Icon>> image(Id id) const;
  // "resource id {id} not found" when nothing is kept under `id`.
  Result<> close(Id id);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<Id, std::shared_ptr<const Icon>> images_;
  Id next_ = 1;
};

// Where a page listens: every target, or the window / web view with a label.
struct ListenTarget {
  enum class Kind : std::uint8_t { any, any_label, window, webview, webview_window };
  Kind kind = Kind::any;
  std::string label;
  bool operator==(const ListenTarget&) const = default;
};

// The listeners that pages registered through the command route. The page
// API delivers the events itself; this is the bookkeeping behind the ids.
class PageListeners {
 public:
  struct Registration {
    std::string webview;
    std::string event;
    ListenTarget target;
    std::uint64_t handler = 0;
    bool operator==(const Registration&) const = default;
  };
  std::uint64_t add(Registration registration);
  // Removes the listener `id` of `webview` under `event`; false when there
  // is none.
  bool remove(const std::string& webview, const std::string& event, std::uint64_t id);
  std::map<std::uint64_t, Registration> listeners() const;

  // Listeners of application events (register_listener).
  void add_app_listener(Registration registration);
  bool remove_app_listener(const Registration& registration);
  std::vector<Registration> app_listeners() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Registration> listeners_;
  std::vector<Registration> app_listeners_;
  std::uint64_t next_ = 1;
};

// Event names may hold letters, digits, "-", "/", ":" and "_" only.
Result<> check_event_name(std::string_view name);

// Decodes a PNG or JPEG file's bytes into RGBA.
Result<Icon> decode_image(const Bytes& bytes);

std::vector<Plugin> core_command_families();
// Their names, in the order the builder puts them before the registered plugins.
inline constexpr std::string_view kCoreFamilies[] = {"app", "event", "image", "path", "resources", "window", "webview"};

}  // namespace melvra::fw

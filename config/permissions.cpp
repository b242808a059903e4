/*
 * Builds in code the permissions that pages can be given and the list of windows that get them,
 * and resolves both into the tables generated_context puts in the context. Small functions build
 * one manifest per plugin: commands become allow and deny permissions, scopes carry path or URL
 * patterns, and sets bundle permissions by name. permission_catalogue files the manifests under
 * their prefixes, capabilities picks names for each window, and resolved_tables joins the two.
 * References are plain strings throughout, so a renamed permission, set or prefix has to be
 * changed wherever it is named.
 */
#include "config/permissions.h"

#include <algorithm>

#include "core/crash.h"
#include "core/storage.h"

namespace melvra::config {

namespace {

using fw::acl::Catalogue;
using fw::acl::Manifest;
using fw::acl::Permission;
using fw::acl::PermissionSet;
using fw::acl::ScopeValue;
using Names = std::vector<std::string>;

// Gives the hyphenated form used in identifiers: "set_icon" becomes "set-icon". Commands
// themselves keep their underscores, so the two spellings must not be swapped.
std::string stem(std::string_view command) {
  std::string out(command);
  std::ranges::replace(out, '_', '-');
  return out;
}

// Files a permission under its own identifier, so key and identifier cannot differ. An entry
// already there under that identifier is replaced, not merged.
void add(Manifest& manifest, Permission permission) {
  // Copied out first, so the key does not depend on when the permission is moved from.
  const std::string id = permission.identifier;
  manifest.permissions[id] = std::move(permission);
}

// "allow-<stem>" allows the command, "deny-<stem>" denies it.
void add_command(Manifest& manifest, std::string_view command) {
  // For "set_icon" this makes "allow-set-icon", whose allow list holds the command as "set_icon".
  add(manifest, {.identifier = "allow-" + stem(command), .allow = {std::string(command)}});
  add(manifest, {.identifier = "deny-" + stem(command), .deny = {std::string(command)}});
}

// Makes a manifest with an allow and a deny permission for each command, plus the default set. The
// members of that set are taken as given and not checked here, so they may name a permission the
// caller adds afterwards, as opener() does with "allow-default-urls".
Manifest family(const Names& commands, Names default_members) {
  Manifest manifest;
  for (const auto& command : commands) add_command(manifest, command);
  manifest.default_set = PermissionSet{"default", "", std::move(default_members)};
  return manifest;
}

// For plugins whose default set allows every command. Passing the same list here and to family()
// keeps the two in step: a command added to the list is also allowed by default.
Names allowing(const Names& commands) {
  Names out;
  for (const auto& command : commands) out.push_back("allow-" + stem(command));
  return out;
}

// ---------------------------------------------------------------- the core

Manifest core_app() {
  // This command's name comes from the framework's constant, so its default permission is derived
  // with stem() below instead of being spelled out; both follow if the constant changes.
  const std::string version(kFrameworkVersionCommand);
  return family({"app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers",
                 "identifier", "name", "register_listener", "remove_data_store", "remove_listener", "set_app_theme",
                 "set_dock_visibility", version, "version"},
                {"allow-version", "allow-name", "allow-" + stem(version), "allow-identifier", "allow-bundle-type",
                 "allow-register-listener", "allow-remove-listener"});
}

// All four commands are in the default set, so whatever holds core:default can already emit and
// listen.
Manifest core_event() {
  return family({"emit", "emit_to", "listen", "unlisten"}, {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"});
}

Manifest core_image() {
  return family({"from_bytes", "from_path", "new", "rgba", "size"},
                {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"});
}

Manifest core_path() {
  return family({"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
                {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname",
                 "allow-extname", "allow-basename", "allow-is-absolute"});
}

Manifest core_resources() { return family({"close"}, {"allow-close"}); }

Manifest core_menu() {
  // One list serves as the commands and, through allowing(), as the default set. A command added
  // here is therefore granted to each window that holds core:default.
  const Names commands{"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
                       "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled",
                       "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp",
                       "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"};
  return family(commands, allowing(commands));
}

Manifest core_tray() {
  const Names commands{"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
                       "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click"};
  return family(commands, allowing(commands));
}

// Apart from internal_toggle_maximize, the default set holds only queries such as size, position
// and state. Commands that change a window, such as close, show or set_focus, have to be named one
// by one in capabilities().
Manifest core_window() {
  return family(
      {"available_monitors", "center", "close", "create", "current_monitor", "cursor_position", "destroy",
       "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top",
       "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
       "is_minimizable", "is_minimized", "is_resizable", "is_visible", "maximize", "minimize", "monitor_from_point",
       "outer_position", "outer_size", "primary_monitor", "request_user_attention", "scale_factor",
       "set_always_on_bottom", "set_always_on_top", "set_background_color", "set_badge_count", "set_badge_label",
       "set_closable", "set_content_protected", "set_cursor_grab", "set_cursor_icon", "set_cursor_position",
       "set_cursor_visible", "set_decorations", "set_effects", "set_enabled", "set_focus", "set_focusable",
       "set_fullscreen", "set_icon", "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size",
       "set_minimizable", "set_overlay_icon", "set_position", "set_progress_bar", "set_resizable", "set_shadow",
       "set_simple_fullscreen", "set_size", "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title",
       "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging",
       "theme", "title", "toggle_maximize", "unmaximize", "unminimize"},
      {"allow-get-all-windows", "allow-scale-factor", "allow-inner-position", "allow-outer-position",
       "allow-inner-size", "allow-outer-size", "allow-is-fullscreen", "allow-is-minimized", "allow-is-maximized",
       "allow-is-focused", "allow-is-decorated", "allow-is-resizable", "allow-is-maximizable", "allow-is-minimizable",
       "allow-is-closable", "allow-is-visible", "allow-is-enabled", "allow-title", "allow-current-monitor",
       "allow-primary-monitor", "allow-monitor-from-point", "allow-available-monitors", "allow-cursor-position",
       "allow-theme", "allow-is-always-on-top", "allow-internal-toggle-maximize"});
}

// By default a page may list webviews, read their position and size, and toggle the developer
// tools. The rest, such as set_webview_zoom, needs a permission of its own in a capability.
Manifest core_webview() {
  return family({"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
                 "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
                 "set_webview_background_color", "set_webview_focus", "set_webview_position", "set_webview_size",
                 "set_webview_zoom", "webview_close", "webview_hide", "webview_position", "webview_show",
                 "webview_size"},
                {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
                 "allow-internal-toggle-devtools"});
}

// Has no commands of its own. Its default set gathers the default sets of the nine core families,
// so "core:default" in a capability brings them all.
Manifest core() {
  Manifest manifest;
  // Each member is a catalogue key followed by ":default", so these prefixes must match the keys
  // permission_catalogue() uses.
  manifest.default_set = PermissionSet{
      "default", "",
      {"core:path:default", "core:event:default", "core:window:default", "core:webview:default", "core:app:default",
       "core:image:default", "core:resources:default", "core:menu:default", "core:tray:default"}};
  return manifest;
}

// ------------------------------------------------------------ file system

ScopeValue path(std::string pattern) { return ScopeValue{{"path", std::move(pattern)}}; }

// Builds the file permissions from two kinds of parts: permissions that allow commands, and scope
// permissions that carry only path patterns. The sets made further down pair one of each, so that
// a single name such as "allow-home-read-recursive" grants both the commands and the places they
// may touch.
Manifest fs() {
  Manifest manifest;
  for (const char* command :
       {"copy_file", "create", "exists", "fstat", "ftruncate", "lstat", "mkdir", "open", "read", "read_dir", "read_file",
        "read_text_file", "read_text_file_lines", "read_text_file_lines_next", "remove", "rename", "seek", "size",
        "start_accessing_security_scoped_resource", "stat", "stop_accessing_security_scoped_resource", "truncate",
        "unwatch", "watch", "write", "write_file", "write_text_file"}) {
    // Has to run before the two assignments below, since add_command replaces the whole entry and
    // would cut their lists back to one command.
    add_command(manifest, command);
  }
  // The identifier names one command but allows the pair, because reading by line also calls
  // read_text_file_lines_next. The matching deny permission still names read_text_file_lines
  // alone.
  manifest.permissions["allow-read-text-file-lines"].allow = {"read_text_file_lines", "read_text_file_lines_next"};
  // Allows open and write beside write_file, so a page that holds only this permission can also
  // write through an opened file.
  manifest.permissions["allow-write-file"].allow = {"write_file", "open", "write"};
  add(manifest, {.identifier = "deny-webview-data-linux"});
  add(manifest, {.identifier = "deny-webview-data-windows"});
  add(manifest, {.identifier = "scope"});
  // What the program itself later runs lies where no page may write: the
  // downloaded updates in the cache folder, the outside tools and their
  // digest records in the data folder's tool folder. The data folder itself
  // is closed too, so that no page can move it away with that folder and
  // put one of its own making in its place.
  const std::string data = "$HOME/" + std::string(core::kDataFolderName);
  // Both folder names come from the storage constants, so a rename there carries over to the
  // denial below.
  const std::string tools = data + "/" + std::string(core::kToolsFolderName);
  add(manifest, {.identifier = "deny-program-folders",
                 .scope_deny = std::vector<ScopeValue>{path("$APPCACHE"), path("$APPCACHE/**"), path(data),
                                                       path(tools), path(tools + "/**")}});

  const Names read_files{"read_file", "read", "open", "read_text_file", "read_text_file_lines",
                         "read_text_file_lines_next", "seek", "stat", "lstat", "fstat", "exists"};
  // The widest reading group: read_dir, then everything in read_files, then watch and unwatch. A
  // command added to read_files reaches read-all and the "-read" sets too.
  Names read_all{"read_dir"};
  read_all.insert(read_all.end(), read_files.begin(), read_files.end());
  read_all.insert(read_all.end(), {"watch", "unwatch"});
  const Names write_files{"create", "copy_file", "remove", "rename", "truncate", "ftruncate", "write", "write_file",
                          "write_text_file"};
  // Adds mkdir to the file-writing commands. The "-write" sets use this wider list, so they also
  // allow new folders to be made.
  Names write_all{"mkdir"};
  write_all.insert(write_all.end(), write_files.begin(), write_files.end());
  add(manifest, {.identifier = "read-all", .allow = read_all});
  add(manifest, {.identifier = "read-files", .allow = read_files});
  add(manifest, {.identifier = "read-dirs", .allow = {"read_dir", "stat", "lstat", "fstat", "exists"}});
  // The same as read-dirs with size added. It covers listing and file details but no command that
  // returns contents, which is what sets the "-meta" sets apart from the "-read" ones.
  add(manifest, {.identifier = "read-meta", .allow = {"read_dir", "stat", "lstat", "fstat", "exists", "size"}});
  add(manifest, {.identifier = "write-all", .allow = write_all});
  add(manifest, {.identifier = "write-files", .allow = write_files});
  // The last element of these two names a scope permission as if it were a
  // command; resolved, it becomes a command key of its own.
  add(manifest, {.identifier = "create-app-specific-dirs", .allow = {"mkdir", "scope-app-index"}});
  // The scope named last is made by add_group("app", ...) below, so the group's name and the
  // "-recursive" ending have to stay as they are.
  add(manifest, {.identifier = "read-app-specific-dirs-recursive",
                 .allow = {"read_dir", "read_file", "read_text_file", "read_text_file_lines",
                           "read_text_file_lines_next", "exists", "scope-app-recursive"}});

  // Three scope permissions and six sets for each base folder, then for the
  // group "app" of the five application folders.
  const auto add_group = [&manifest](const std::string& group, const Names& variables) {
    std::vector<ScopeValue> plain;
    std::vector<ScopeValue> index;
    std::vector<ScopeValue> recursive;
    for (const auto& variable : variables) {
      plain.insert(plain.end(), {path(variable), path(variable + "/*")});
      index.push_back(path(variable));
      recursive.insert(recursive.end(), {path(variable), path(variable + "/**")});
    }
    const std::string scope = "scope-" + group;
    // Scope permissions allow no command. They take effect only together with one that does, which
    // is why the sets below name both.
    add(manifest, {.identifier = scope, .scope_allow = plain});
    add(manifest, {.identifier = scope + "-index", .scope_allow = index});
    add(manifest, {.identifier = scope + "-recursive", .scope_allow = recursive});
    // Each row pairs a command group with a scope. Only the "-meta" row uses the index scope;
    // "-read" and "-write" use the plain one, and the recursive rows share the recursive one.
    const std::pair<const char*, Names> sets[] = {
        {"-meta", {"read-meta", scope + "-index"}},      {"-meta-recursive", {"read-meta", scope + "-recursive"}},
        {"-read", {"read-all", scope}},                  {"-read-recursive", {"read-all", scope + "-recursive"}},
        {"-write", {"write-all", scope}},                {"-write-recursive", {"write-all", scope + "-recursive"}},
    };
    for (const auto& [ending, members] : sets) {
      // For the group "home" and the ending "-read-recursive" this gives
      // "allow-home-read-recursive", made of read-all and scope-home-recursive; capabilities()
      // names it with the "fs:" prefix.
      const std::string id = "allow-" + group + ending;
      manifest.sets[id] = PermissionSet{id, "", members};
    }
  };
  for (const char* group : {"appcache", "appconfig", "appdata", "applocaldata", "applog", "audio", "cache", "config",
                            "data", "desktop", "document", "download", "exe", "font", "home", "localdata", "log",
                            "picture", "public", "resource", "runtime", "temp", "template", "video"}) {
    // The path variable is the group's name in capitals behind a dollar sign: "appcache" gives
    // "$APPCACHE", the spelling the denial of the program's folders uses.
    std::string variable = "$" + std::string(group);
    std::ranges::transform(variable, variable.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    add_group(group, {variable});
  }
  // Here the variables cannot be derived from the group's name, so they are listed. Each scope of
  // this group covers all five folders: scope-app holds ten patterns, two for each.
  add_group("app", {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"});
  // Gathers the denials under one name, so that the default set below can bring them in with a
  // single member.
  manifest.sets["deny-default"] =
      PermissionSet{"deny-default", "", {"deny-webview-data-linux", "deny-webview-data-windows", "deny-program-folders"}};
  // The denial of the program's folders travels with fs:default. Every capability here that grants
  // file access names fs:default as well; a new one has to do the same to carry the denial.
  manifest.default_set = PermissionSet{"default", "", {"create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default"}};
  return manifest;
}

// ------------------------------------------------------ the other plugins

Manifest dialog() {
  Manifest manifest = family({"message", "open", "save"}, {"allow-message", "allow-save", "allow-open"});
  // There are no ask or confirm commands: both are messages.
  add(manifest, {.identifier = "allow-ask", .allow = {"message"}});
  // Denying ask denies the message command itself, and with it plain messages and confirmations,
  // since all three run through that one command.
  add(manifest, {.identifier = "deny-ask", .deny = {"message"}});
  add(manifest, {.identifier = "allow-confirm", .allow = {"message"}});
  add(manifest, {.identifier = "deny-confirm", .deny = {"message"}});
  return manifest;
}

Manifest opener() {
  // open_path is left out of the default set, so fs access or opener:default does not bring it
  // along; a capability would have to name it.
  Manifest manifest = family({"open_path", "open_url", "reveal_item_in_dir"},
                             {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"});
  // Carries only URL patterns and no command. In the default set it stands beside allow-open-url,
  // which supplies the command the patterns belong to.
  add(manifest, {.identifier = "allow-default-urls",
                 .scope_allow = std::vector<ScopeValue>{{{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}},
                                                        {{"url", "https://*"}}}});
  return manifest;
}

Manifest media() {
  // As for menus and trays, the whole list is also the default set, so media:default grants the
  // setters as well as the getters.
  const Names commands{"initialize_session", "set_metadata", "set_playback_info", "set_playback_status",
                       "set_position", "clear_metadata", "get_metadata", "get_playback_info", "get_playback_status",
                       "get_position", "is_enabled"};
  return family(commands, allowing(commands));
}

}  // namespace

// Files each manifest under the prefix that references use. The key is everything before the last
// colon: "core:event:allow-emit" is allow-emit in "core:event", and "core:default" is the default
// set of "core". Entries here only define permissions; capabilities() says which window gets them.
Catalogue permission_catalogue() {
  Catalogue catalogue;
  catalogue["core"] = core();
  catalogue["core:app"] = core_app();
  catalogue["core:event"] = core_event();
  catalogue["core:image"] = core_image();
  catalogue["core:menu"] = core_menu();
  catalogue["core:path"] = core_path();
  catalogue["core:resources"] = core_resources();
  catalogue["core:tray"] = core_tray();
  catalogue["core:webview"] = core_webview();
  catalogue["core:window"] = core_window();
  // Only get_current is in the default set. Registering and unregistering a scheme are granted by
  // name, to the main window alone.
  catalogue["deep-link"] = family({"get_current", "is_registered", "register", "unregister"}, {"allow-get-current"});
  catalogue["dialog"] = dialog();
  catalogue["fs"] = fs();
  // The default set is empty on purpose of the data: global-shortcut:default would allow no
  // command, so capabilities() names the single permissions instead.
  catalogue["global-shortcut"] = family({"is_registered", "register", "register_all", "unregister", "unregister_all"}, {});
  catalogue["media"] = media();
  catalogue["opener"] = opener();
  // hostname is the one command defined here that the default set leaves out.
  catalogue["os"] = family({"arch", "exe_extension", "family", "hostname", "locale", "os_type", "platform", "version"},
                           {"allow-arch", "allow-exe-extension", "allow-family", "allow-locale", "allow-os-type",
                            "allow-platform", "allow-version"});
  catalogue["process"] = family({"exit", "restart"}, {"allow-exit", "allow-restart"});
  // Only open is in the default set. The commands that run and steer processes, execute, spawn,
  // kill and stdin_write, are named in no capability below.
  catalogue["shell"] = family({"execute", "kill", "open", "spawn", "stdin_write"}, {"allow-open"});
  catalogue["window-state"] = family({"filename", "restore_state", "save_window_state"},
                                     {"allow-filename", "allow-restore-state", "allow-save-window-state"});
  return catalogue;
}

// Lists which window labels get which permissions. A window may appear in several entries: main is
// in 2-pages, 3-main and 6-windows, so its full grant has to be read from all three. The labels
// main, auth and overlay are those declared_windows() gives.
std::vector<fw::acl::Capability> capabilities() {
  // Shared by the miniplayer and the overlay, so a change here reaches both. Some names repeat
  // what core:default brings, such as core:event:allow-emit; close, hide, show, set-focus and
  // start-dragging do not come with it.
  const Names small_window{"core:default", "core:event:allow-emit", "core:event:allow-listen",
                           "core:event:allow-unlisten", "fs:default", "fs:allow-home-read-recursive", "fs:allow-exists",
                           "core:window:allow-is-visible", "core:window:allow-close", "core:window:allow-hide",
                           "core:window:allow-show", "core:window:allow-set-focus", "core:window:allow-start-dragging"};
  // A copy, so the permissions added next go to the overlay and not to the miniplayer.
  Names overlay = small_window;
  overlay.insert(overlay.end(), {"core:window:allow-set-always-on-top", "core:window:allow-set-effects",
                                 "core:window:allow-set-fullscreen"});
  return {
      {.identifier = "1-auth",
       .windows = {"auth"},
       .permissions = {"core:default", "core:window:default", "core:webview:default", "opener:default",
                       "opener:allow-open-url"}},
      {.identifier = "2-pages",
       .windows = {"auth", "main"},
       .permissions = {"core:default", "fs:default", "fs:allow-home-read-recursive", "fs:allow-home-write-recursive",
                       "fs:allow-exists", "fs:allow-mkdir", "dialog:default", "dialog:allow-open", "dialog:allow-save",
                       "global-shortcut:allow-is-registered", "global-shortcut:allow-register",
                       "global-shortcut:allow-unregister-all", "opener:default", "shell:default", "shell:allow-open"}},
      {.identifier = "3-main",
       .windows = {"main"},
       .permissions = {"deep-link:default", "deep-link:allow-get-current", "deep-link:allow-is-registered",
                       "deep-link:allow-register", "deep-link:allow-unregister", "media:default",
                       "core:webview:allow-internal-toggle-devtools"}},
      {.identifier = "4-miniplayer", .windows = {"miniplayer"}, .permissions = small_window},
      {.identifier = "5-overlay", .windows = {"overlay"}, .permissions = overlay},
      {.identifier = "6-windows",
       .windows = {"auth", "main"},
       .permissions = {"core:default", "deep-link:default", "core:window:default", "core:window:allow-is-visible",
                       "core:window:allow-close", "core:window:allow-hide", "core:window:allow-set-always-on-top",
                       "core:window:allow-set-effects", "core:window:allow-set-fullscreen",
                       "core:window:allow-start-dragging", "core:window:allow-maximize", "core:window:allow-minimize",
                       "core:window:allow-toggle-maximize", "core:window:allow-unmaximize",
                       "core:webview:allow-set-webview-zoom"}},
  };
}

// Runs the whole chain: builds the catalogue, lists the capabilities and lets the framework
// resolve one against the other. Nothing is cached, so each call does the work again.
fw::acl::Tables resolved_tables() {
  auto tables = fw::acl::resolve(permission_catalogue(), capabilities());
  // The data is compiled in, so an error cannot be mended at run time and ends the program. The
  // next line reads the result unchecked and relies on the panic not returning.
  if (!tables) crash::panic("permission data: " + tables.error());
  return std::move(*tables);
}

}  // namespace melvra::config

/*
 * Sends links and files from a page to the desktop's own programs. Each command reads its
 * arguments on the calling thread, refuses what is not allowed there, and leaves the start of a
 * program to the blocking pool, whose task answers the page through a copied resolver. open_url is
 * limited by the url patterns of the app's scope, shell_open by a fixed list of schemes; both
 * launch the parsed form of the address, not the text that was sent. reveal_item_in_dir asks the
 * file manager first, if there is one, and falls back to opening folders.
 */
#include "framework/plugins/opener.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/args.h"
#include "core/log.h"
#include "core/url/url.h"
#include "framework/api/errors.h"
#include "platform/child_process.h"

namespace melvra::fw::plugins {

namespace {

constexpr std::string_view kLogTarget = "melvra_lib::framework::opener";

// Whether one {"url": pattern} value matches; "*" matches any run of
// characters, "/" included.
bool any_url_pattern_matches(const std::vector<acl::ScopeValue>& values, std::string_view url) {
  // Values that are not objects or have no text under url are skipped, so they neither allow nor
  // deny. An empty list matches nothing: without allow patterns every URL is refused.
  for (const auto& value : values) {
    if (!value.is_object()) continue;
    const auto found = value.find("url");
    if (found == value.end() || !found->is_string()) continue;
    if (acl::label_matches(found->get_ref<const std::string&>(), url)) return true;
  }
  return false;
}

// Refuses a chosen program: the pages only ever use the desktop's handler,
// and naming a program would let a page start one.
Result<> refuse_with(const Json& args, std::string_view command) {
  auto with = core::args::optional<std::string>(args, "with", command);
  if (!with) return std::unexpected(with.error());
  if (*with) return std::unexpected(fmt::format("Opening with a chosen program is not allowed: {}", **with));
  return {};
}

// Runs a launch on the blocking pool and answers null once the program runs.
void launch_and_answer(const AppHandle& app, const Launcher& launch, std::vector<std::string> argv,
                       const Resolver& resolver) {
  // The task owns copies of the launcher, the arguments and the resolver, as it can run after the
  // command has returned. If the pool does not take the task, the answer is given below, so the
  // page is not left waiting.
  const bool queued = app.blocking().submit([launch, argv = std::move(argv), resolver] {
    auto started = launch(argv);
    if (!started) return resolver.reject(std::move(started.error()));
    resolver.resolve(nullptr);
  });
  if (!queued) resolver.reject(std::string(kBlockingPoolNotRunning));
}

void open_url(const Launcher& launch, const AppHandle& app, Invoke& invoke) {
  const Json& args = invoke.args_or_empty();
  auto url = core::args::required<std::string>(args, "url", "open_url");
  if (!url) return invoke.resolver.reject(url.error());
  if (auto refused = refuse_with(args, "open_url"); !refused) return invoke.resolver.reject(refused.error());
  // Checked and opened in the form the web view itself would read it.
  const auto parsed = core::url::parse(*url);
  const auto scope = app.global_scope("opener");
  const std::string href = parsed ? parsed->href() : std::string();
  // A deny match wins over any allow match. href is empty for an address that does not parse, and
  // the first test stops before the patterns see it.
  if (!parsed || any_url_pattern_matches(scope.deny, href) || !any_url_pattern_matches(scope.allow, href)) {
    // The log gets the scheme alone; the full address goes back to the page only.
    MELVRA_INFO(kLogTarget, log::tag::sys, "open_url refused for a {} address", parsed ? parsed->scheme() : "malformed");
    return invoke.resolver.reject(fmt::format("{}{}", kUrlNotAllowedText, *url));
  }
  launch_and_answer(app, launch, {std::string(kDesktopOpener), href}, invoke.resolver);
}

// The item itself, without a trailing separator, so that its parent is the
// folder that holds it.
std::filesystem::path item_path(const std::string& text) {
  // Works on the text alone and follows no links: /a/b/.. becomes /a/ and then /a. The root has no
  // filename either and is kept, as is an empty text, which the caller refuses as not absolute.
  auto path = std::filesystem::path(text).lexically_normal();
  if (!path.has_filename() && path != path.root_path()) path = path.parent_path();
  return path;
}

Result<> reveal_items(const OpenerOptions& options, const std::vector<std::string>& paths) {
  std::vector<std::filesystem::path> items;
  std::vector<std::string> uris;
  // All paths are checked before anything is shown, so one bad path refuses the whole request.
  for (const auto& text : paths) {
    const auto path = item_path(text);
    if (!path.is_absolute()) return std::unexpected(fmt::format("path is not absolute: {}", text));
    std::error_code error;
    // The link itself is asked about, not its target, so a dangling link can still be revealed. An
    // error in the lookup, such as a folder that may not be searched, counts as not existing.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) {
      return std::unexpected(fmt::format("path does not exist: {}", text));
    }
    uris.push_back(file_uri(path.string()));
    items.push_back(path);
  }
  if (options.reveal) {
    auto shown = options.reveal(uris);
    if (shown) return {};
    MELVRA_INFO(kLogTarget, log::tag::sys, "the file manager could not show the items ({}); opening their folders",
                shown.error());
  }
  std::vector<std::filesystem::path> folders;
  for (const auto& item : items) {
    auto folder = item.parent_path();
    // Keeps one entry for each folder in the order of the items: /a/x, /b/y and /a/z open /a and
    // then /b.
    if (std::ranges::find(folders, folder) == folders.end()) folders.push_back(std::move(folder));
  }
  for (const auto& folder : folders) {
    if (auto started = options.launch({std::string(kDesktopOpener), folder.string()}); !started) return started;
  }
  return {};
}

void reveal_item_in_dir(const std::shared_ptr<const OpenerOptions>& options, const AppHandle& app, Invoke& invoke) {
  auto paths = core::args::required<std::vector<std::string>>(invoke.args_or_empty(), "paths", "reveal_item_in_dir");
  if (!paths) return invoke.resolver.reject(paths.error());
  if (paths->empty()) return invoke.resolver.reject("no paths to reveal");
  const bool queued = app.blocking().submit([options, paths = std::move(*paths), resolver = invoke.resolver] {
    auto shown = reveal_items(*options, paths);
    if (!shown) return resolver.reject(std::move(shown.error()));
    resolver.resolve(nullptr);
  });
  if (!queued) invoke.resolver.reject(std::string(kBlockingPoolNotRunning));
}

// What shell open accepts: the web, mail and telephone addresses the pages
// pass, and nothing that names a local file or program.
bool shell_target_allowed(const core::url::Url& url) {
  const auto& scheme = url.scheme();
  if (scheme == "http" || scheme == "https") return true;  // the parser guarantees a host
  // A bare mailto: or tel: has nothing to open and is refused.
  return (scheme == "mailto" || scheme == "tel") && !url.pathname().empty();
}

void shell_open(const Launcher& launch, const AppHandle& app, Invoke& invoke) {
  const Json& args = invoke.args_or_empty();
  auto path = core::args::required<std::string>(args, "path", "open");
  if (!path) return invoke.resolver.reject(path.error());
  if (auto refused = refuse_with(args, "open"); !refused) return invoke.resolver.reject(refused.error());
  const auto parsed = core::url::parse(*path);
  if (!parsed || !shell_target_allowed(*parsed)) {
    return invoke.resolver.reject(
        fmt::format("Not allowed to open {}: only http, https, mailto and tel addresses are opened", *path));
  }
  launch_and_answer(app, launch, {std::string(kDesktopOpener), parsed->href()}, invoke.resolver);
}

}  // namespace

Result<> spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty() || argv.front().empty()) return std::unexpected(std::string("no program to start"));
  auto started = platform::start_detached(argv);
  if (!started) return std::unexpected(fmt::format("failed to start {}: {}", argv.front(), started.error()));
  return {};
}

std::string file_uri(std::string_view absolute_path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (const char c : absolute_path) {
    // Unsigned, because a byte such as 0xC3 can be negative as a char, and its shift would then
    // index outside the table. It is written as %C3, and a space (0x20) as %20.
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                       byte == '-' || byte == '.' || byte == '_' || byte == '~' || byte == '/';
    if (plain) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

Plugin opener(OpenerOptions options) {
  // An empty launcher passed in becomes the real one, so the commands can call it without a check.
  // reveal may stay empty and is tested where it is used.
  if (!options.launch) options.launch = &spawn_detached;
  auto shared = std::make_shared<const OpenerOptions>(std::move(options));
  Plugin plugin{.name = "opener"};
  plugin.commands["open_url"] = [shared](const AppHandle& app, Invoke& invoke) {
    open_url(shared->launch, app, invoke);
  };
  plugin.commands["reveal_item_in_dir"] = [shared](const AppHandle& app, Invoke& invoke) {
    reveal_item_in_dir(shared, app, invoke);
  };
  // open_path stays without a handler: no window is granted it.
  return plugin;
}

Plugin shell(Launcher launch) {
  if (!launch) launch = &spawn_detached;
  Plugin plugin{.name = "shell"};
  plugin.commands["open"] = [launch = std::move(launch)](const AppHandle& app, Invoke& invoke) {
    shell_open(launch, app, invoke);
  };
  return plugin;
}

}  // namespace melvra::fw::plugins

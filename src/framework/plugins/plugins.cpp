/*
 * Builds the small plugins, from bare names to deep_link, which has state and commands of its own.
 * Its setup fills DeepLinkState with the links from the start's arguments, and its commands read
 * or change that state. The commands that take a protocol go through one wrapper that checks the
 * argument, moves the work to the blocking pool and answers from there. prevent_default sets no
 * commands: it only turns key groups into settings.
 */
#include "framework/plugins/plugins.h"

#include "core/url/url.h"
#include "framework/api/errors.h"

namespace melvra::fw::plugins {

namespace {

template <typename State>
Plugin with_state(std::string name, std::shared_ptr<State> state) {
  Plugin plugin{.name = std::move(name)};
  plugin.state = state;
  plugin.state_type = std::type_index(typeid(State));
  return plugin;
}

std::string_view group_name(PreventGroup group) {
  switch (group) {
    case PreventGroup::find: return "find";
    case PreventGroup::caret_browsing: return "caret_browsing";
    case PreventGroup::downloads: return "downloads";
    case PreventGroup::view_source: return "view_source";
    case PreventGroup::open_file: return "open_file";
    case PreventGroup::print: return "print";
    case PreventGroup::context_menu: return "context_menu";
  }
  return "";
}

}  // namespace

Plugin os() { return {.name = "os"}; }
Plugin process() { return {.name = "process"}; }

Plugin deep_link(std::shared_ptr<DeepLinkState> state) {
  Plugin plugin = with_state("deep-link", state);
  // The links the program was started with: the start's arguments that are
  // URLs of a scheme the program registers.
  plugin.setup = [state](const AppHandle& app) -> Result<> {
    std::vector<std::string> links;
    const auto& schemes = app.context().deep_link_schemes;
    const auto& args = app.args();
    // Starts at 1 because args[0] is the program's path. An argument that does not parse as a URL,
    // such as a plain option, is passed over, and a link is kept as it was given, not in its
    // parsed form.
    for (std::size_t i = 1; i < args.size(); ++i) {
      const auto url = core::url::parse(args[i]);
      if (url && std::ranges::find(schemes, url->scheme()) != schemes.end()) links.push_back(args[i]);
    }
    std::lock_guard lock(state->mutex);
    // Links that are already there win over the start's own.
    if (state->current.empty()) state->current = std::move(links);
    return {};
  };
  plugin.commands["get_current"] = [state](const AppHandle&, Invoke& invoke) {
    std::vector<std::string> links;
    {
      // Copied, not taken out: a second call can get the same links again.
      std::lock_guard lock(state->mutex);
      links = state->current;
    }
    if (links.empty()) return invoke.resolver.resolve(nullptr);
    invoke.resolver.resolve(Json(links));
  };
  // register, unregister and is_registered take {protocol}; they write the
  // user's desktop files, so they run on the blocking pool.
  const auto by_protocol = [state](auto operation) {
    return [state, operation](const AppHandle& app, Invoke& invoke) {
      const Json* args = invoke.args();
      if (args == nullptr || !args->is_object() || !args->contains("protocol") || !(*args)["protocol"].is_string()) {
        return invoke.resolver.reject("invalid args `protocol`: expected a string");
      }
      // The protocol is copied out because args belongs to the call, and the task may run after
      // it.
      const bool queued = app.blocking().submit([state, operation, protocol = (*args)["protocol"].get<std::string>(),
                                                 resolver = invoke.resolver] { operation(*state, protocol, resolver); });
      if (!queued) invoke.resolver.reject(std::string(kShuttingDown));
    };
  };
  plugin.commands["register"] = by_protocol([](DeepLinkState& s, const std::string& protocol, const Resolver& resolver) {
    // Without a callback the call succeeds and only the list changes. The callback runs outside
    // the lock, and the list is touched only after it succeeds.
    auto done = s.register_scheme ? s.register_scheme(protocol) : Result<>{};
    if (!done) return resolver.reject(done.error());
    {
      std::lock_guard lock(s.mutex);
      if (std::ranges::find(s.registered, protocol) == s.registered.end()) s.registered.push_back(protocol);
    }
    resolver.resolve(nullptr);
  });
  plugin.commands["unregister"] = by_protocol([](DeepLinkState& s, const std::string& protocol, const Resolver& resolver) {
    auto done = s.unregister_scheme ? s.unregister_scheme(protocol) : Result<>{};
    if (!done) return resolver.reject(done.error());
    {
      std::lock_guard lock(s.mutex);
      std::erase(s.registered, protocol);
    }
    resolver.resolve(nullptr);
  });
  plugin.commands["is_registered"] = by_protocol([](DeepLinkState& s, const std::string& protocol, const Resolver& resolver) {
    // The list is the answer only when there is no callback; otherwise the callback decides, even
    // if the list says something else.
    if (!s.is_registered) {
      std::lock_guard lock(s.mutex);
      return resolver.resolve(std::ranges::find(s.registered, protocol) != s.registered.end());
    }
    auto registered = s.is_registered(protocol);
    if (!registered) return resolver.reject(registered.error());
    resolver.resolve(*registered);
  });
  return plugin;
}


std::vector<std::string> prevented_keys(PreventGroup group) {
  switch (group) {
    case PreventGroup::find: return {"F3", "Ctrl+F", "Ctrl+G", "Ctrl+Shift+G"};
    case PreventGroup::caret_browsing: return {"F7"};
    case PreventGroup::downloads: return {"Ctrl+J"};
    case PreventGroup::view_source: return {"Ctrl+U"};
    case PreventGroup::open_file: return {"Ctrl+O"};
    case PreventGroup::print: return {"Ctrl+P", "Ctrl+Shift+P"};
    case PreventGroup::context_menu: return {"RightClick"};
  }
  return {};
}

Plugin prevent_default(std::vector<PreventGroup> groups) {
  Plugin plugin{.name = "prevent-default"};
  Json listed = Json::array();
  // For caret_browsing this adds {"group":"caret_browsing","keys":["F7"]}. Order and duplicates
  // are kept, and no groups give an empty array, not null.
  for (const auto group : groups) listed.push_back({{"group", group_name(group)}, {"keys", prevented_keys(group)}});
  plugin.settings = {{"groups", listed}};
  return plugin;
}


}  // namespace melvra::fw::plugins

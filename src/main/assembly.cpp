/*
 * Puts the application together in fixed steps before it runs. `assemble` collects the shared
 * state, the proxy read from the marker, the plugins, the handlers and the generated context in
 * one `Assembled` value, and `build_app` consumes that value to make the app. The proxy is read
 * early because the environment, the browser arguments and the stream server all depend on it. A
 * stream server that fails to start is only logged, while a failure to set a proxy variable,
 * create the context or build the app is fatal.
 */
#include "main/assembly.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "api/api_client.h"
#include "app/second_instance.h"
#include "app/setup.h"
#include "config/context.h"
#include "core/crash.h"
#include "core/log.h"
#include "core/thread.h"
#include "framework/plugins/plugins.h"
#include "integrations/discord.h"
#include "main/commands.h"
#include "melvra/native_signing.h"
#include "main/process.h"
#include "main/proxy_marker.h"
#include "modules/hotkeys.h"
#include "platform/deep_link.h"
#include "platform/file_manager.h"
#include "protocol/bridge.h"
#include "stream/port.h"
#include "stream/server.h"

namespace melvra::main {

namespace {

// The final 1 makes setenv replace an inherited value, so the marker's proxy wins over one set in
// the user's shell.
void set_env(const char* name, const std::string& value) {
  if (::setenv(name, value.c_str(), 1) != 0) crash::panic(fmt::format("failed to set {}", name));
}

// The program's own sign-in navigation plugin: it watches the navigations
// of the "auth" window. Its acting hook comes with backend access.
fw::Builder& register_auth_navigation(fw::Builder& builder) {
  fw::Plugin plugin{.name = "auth-navigation"};
  plugin.on_navigation = [](const fw::AppHandle&, const std::string&, const std::string&) { return true; };
  return builder.plugin(std::move(plugin));
}

}  // namespace

fw::Result<> start_stream_server(core::Runtime& startup, const std::optional<std::string>& proxy_url) {
  stream::ServerOptions options;
  const char* offline = std::getenv("MELVRA_OFFLINE");
  // Only the exact value `1` turns the warm-up off; unset, empty, `0` or `true` leave it on.
  options.warm_up = offline == nullptr || std::string_view(offline) != "1";
  auto started = stream::start_stream_server(startup, proxy_url, std::move(options));
  if (!started) return std::unexpected(std::move(started.error()));
  // The port must be read before the next line moves the server handle away. Both cells are filled
  // only after a successful start.
  stream::stream_port_cell().set((*started)->port);
  stream::stream_state_cell().set(std::move(*started));
  return {};
}

// Creates the context on a thread with a stack of 8 MiB (8,388,608 bytes) and takes it back
// through a captured optional. The capture by reference holds because the thread is joined before
// this function returns.
fw::Context build_context_on_thread() {
  std::optional<fw::Context> context;
  auto thread = core::start_thread([&context] { context = config::generated_context(); }, 8 * 1024 * 1024);
  if (!thread) crash::panic("unable to create thread with 8MiB stack: " + thread.error());
  // The join is tested first, so the optional is read only once the thread has ended; an empty one
  // counts as a failure too.
  if (!thread->join() || !context) {
    std::fputs("the generated context failed during its creation\n", stderr);
    std::fflush(stdout);  // not all streams: a reader may hold stdin locked
    std::fflush(stderr);
    // _Exit runs no exit handlers or static destructors and need not flush streams, hence the two
    // explicit flushes above.
    std::_Exit(101);
  }
  return std::move(*context);
}

Assembled assemble(core::Runtime& startup, std::vector<std::string> args) {
  Assembled out;
  // 1-2: shared state and the API client.
  out.state = std::make_shared<modules::AppState>();
  auto api_client = api::build_root_ca_client(startup);

  // 3-4: the proxy of an earlier run, for child processes and the pages.
  out.proxy_url = read_proxy_marker();
  if (out.proxy_url) {
    set_env("http_proxy", *out.proxy_url);
    set_env("https_proxy", *out.proxy_url);
    set_env("all_proxy", *out.proxy_url);
    set_browser_args_env(browser_args_with_proxy(*out.proxy_url));
  } else {
    set_browser_args_env(browser_args_without_proxy());
  }

  // 5-6: plugins, in the order the pages and the permissions know them.
  fw::Builder& builder = out.builder;
  builder.args(std::move(args));
  builder.plugin(fw::plugins::opener({.reveal = &platform::show_items_in_file_manager}));
  builder.plugin(fw::plugins::window_state({}));
  builder.plugin(fw::plugins::shell());
  builder.plugin(fw::plugins::fs());
  // What the user picks in a dialog becomes reachable for the file commands.
  builder.plugin(fw::plugins::dialog(nullptr, [](const fw::AppHandle& app, const std::vector<std::string>& files,
                                                 const std::vector<std::string>& folders, bool recursive) {
    // Files are allowed one by one; `recursive` matters for the folders alone.
    for (const auto& file : files) fw::plugins::allow_file(app, file);
    for (const auto& folder : folders) fw::plugins::allow_folder(app, folder, recursive);
  }));
  builder.plugin(fw::plugins::os());
  builder.plugin(fw::plugins::process());
  auto deep_links = std::make_shared<fw::plugins::DeepLinkState>();
  // The three callbacks are filled in before the shared state goes to the plugin, so that it does
  // not meet an empty function.
  deep_links->register_scheme = [](const std::string& scheme) { return platform::register_url_scheme(scheme); };
  deep_links->unregister_scheme = [](const std::string& scheme) { return platform::unregister_url_scheme(scheme); };
  deep_links->is_registered = [](const std::string& scheme) { return platform::is_url_scheme_registered(scheme); };
  builder.plugin(fw::plugins::deep_link(deep_links));
  register_auth_navigation(builder);
  builder.plugin(fw::plugins::media(std::make_shared<fw::plugins::MediaSessionState>()));

  // The Discord application id is a build setting kept with the signing keys.
  integrations::set_discord_app_id_source(
      [] { return integrations::take_native_text(native_discord_app_id(), native_free); });

  // 7: the backend bridge.
  builder.register_asynchronous_uri_scheme_protocol(std::string(kBridgeScheme), &protocol::bridge_scheme_handler);

  // 8: the stream server; the program goes on without it.
  if (auto started = start_stream_server(startup, out.proxy_url); !started) {
    // In this case start_stream_server has set neither the port cell nor the state cell, so their
    // readers must cope with an absent value.
    MELVRA_ERROR("melvra", log::tag::none, "Failed to start stream server: {}", started.error());
  }

  // 9-13.
  using fw::plugins::PreventGroup;
  builder.plugin(fw::plugins::prevent_default({PreventGroup::find, PreventGroup::caret_browsing,
                                               PreventGroup::downloads, PreventGroup::view_source,
                                               PreventGroup::open_file, PreventGroup::print,
                                               PreventGroup::context_menu}));
  builder.manage(out.state);
  builder.plugin(fw::plugins::single_instance(&app::on_second_instance));
  builder.plugin(fw::plugins::global_shortcut(&modules::on_global_shortcut));
  builder.manage(api_client);

  // 14-15.
  builder.invoke_handler(&invoke_handler);
  // The lambda holds its own share of the state, so it stays valid after `out` has been moved on
  // to build_app.
  builder.setup([state = out.state](const fw::AppHandle& handle) { return app::setup_app(handle, state); });

  // 16.
  out.context = build_context_on_thread();
  return out;
}

// Takes the parts by value and moves them out, so an `Assembled` serves for one build. A failed
// build panics, and the return is reached only with an app.
fw::App build_app(Assembled assembled, std::shared_ptr<fw::Backend> backend) {
  auto app = assembled.builder.build(std::move(assembled.context), std::move(backend));
  if (!app) crash::panic(fmt::format("Failed to start application: {}", app.error()));
  return std::move(*app);
}

}  // namespace melvra::main

#include "assembly/assembly.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "api/api_client.h"
#include "app/feature_state.h"
#include "app/second_instance.h"
#include "app/setup.h"
#include "config/context.h"
#include "core/crash.h"
#include "core/log.h"
#include "core/thread.h"
#include "framework/plugins/plugins.h"
#include "integrations/discord.h"
#include "assembly/commands.h"
#include "melvra/native_signing.h"
#include "assembly/process.h"
#include "modules/downloads.h"
#include "modules/hotkeys.h"
#include "modules/oauth.h"
#include "net/proxy.h"
#include "platform/deep_link.h"
#include "platform/file_manager.h"
#include "protocol/bridge.h"
#include "stream/server.h"

namespace melvra::assembly {

namespace {

// The program's own sign-in navigation plugin: it watches the navigations
// of the "auth" window for a service's return with the user's credential.
fw::Builder& register_auth_navigation(fw::Builder& builder) { return builder.plugin(modules::auth_navigation_plugin()); }

}  // namespace

fw::Result<std::shared_ptr<stream::StreamState>> start_stream_server(core::Runtime& startup,
                                                                     const std::optional<std::string>& proxy_url) {
  stream::ServerOptions options;
  const char* offline = std::getenv("MELVRA_OFFLINE");
  options.warm_up = offline == nullptr || std::string_view(offline) != "1";
  // The marker's text is read as the user's proxy here, once.
  auto proxy = proxy_url ? net::parse_user_proxy_url(*proxy_url) : std::nullopt;
  return stream::start_stream_server(startup, std::move(proxy), std::move(options));
}

ContextBuild::ContextBuild() : context_(std::make_shared<std::optional<fw::Context>>()) {
  auto thread = core::start_thread([context = context_] { *context = config::generated_context(); },
                                   8 * 1024 * 1024);
  if (!thread) crash::panic("unable to create thread with 8MiB stack: " + thread.error());
  thread_ = std::move(*thread);
}

fw::Context ContextBuild::take() {
  if (!thread_.join() || !*context_) {
    std::fputs("the generated context failed during its creation\n", stderr);
    std::fflush(stdout);  // not all streams: a reader may hold stdin locked
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(**context_);
}

Assembled assemble(core::Runtime& startup, StartEnvironment environment, std::vector<std::string> args) {
  Assembled out;
  // The compiled context is made on a thread with a larger stack, while the
  // rest is assembled here; the build takes it at the end.
  ContextBuild context;
  // The shared state and the backend client come first; the managed state
  // further down hands both to the commands. The client keeps to the
  // user's own proxy variables, as they were before process start wrote
  // the marker's proxy into the environment. It is built by the first
  // backend call, so that the start does not wait for its TLS set-up.
  out.state = std::make_shared<modules::AppState>();
  auto api_client =
      api::root_ca_client_on_first_use(startup, net::Proxy::system(std::move(environment.inherited_proxies)));
  out.proxy_url = std::move(environment.proxy_url);

  // The plugins, in the order the pages and the permissions know them; their
  // set-up runs in this order when the app is built.
  fw::Builder& builder = out.builder;
  builder.args(std::move(args));
  builder.plugin(fw::plugins::opener({.reveal = &platform::show_items_in_file_manager}));
  builder.plugin(fw::plugins::window_state({}));
  builder.plugin(fw::plugins::shell());
  builder.plugin(fw::plugins::fs());
  // What the user picks in a dialog becomes reachable for the file commands,
  // and the pages may load it (a song to play, a cover to show).
  builder.plugin(fw::plugins::dialog(nullptr, [](const fw::AppHandle& app, const std::vector<std::string>& files,
                                                 const std::vector<std::string>& folders, bool recursive) {
    for (const auto& file : files) {
      fw::plugins::allow_file(app, file);
      app.asset_scope().allow_file(file);
    }
    for (const auto& folder : folders) {
      fw::plugins::allow_folder(app, folder, recursive);
      app.asset_scope().allow_folder(folder, recursive);
    }
  }));
  builder.plugin(fw::plugins::os());
  builder.plugin(fw::plugins::process());
  auto deep_links = std::make_shared<fw::plugins::DeepLinkState>();
  deep_links->register_scheme = [](const std::string& scheme) { return platform::register_url_scheme(scheme); };
  deep_links->unregister_scheme = [](const std::string& scheme) { return platform::unregister_url_scheme(scheme); };
  deep_links->is_registered = [](const std::string& scheme) { return platform::is_url_scheme_registered(scheme); };
  builder.plugin(fw::plugins::deep_link(deep_links));
  register_auth_navigation(builder);
  builder.plugin(fw::plugins::media(std::make_shared<fw::plugins::MediaSessionState>()));

  // The backend bridge is registered before the build: windows learn their
  // schemes when they are created.
  builder.register_asynchronous_uri_scheme_protocol(std::string(kBridgeScheme), &protocol::bridge_scheme_handler);

  // The stream server starts before the build, so that the set-up hook can
  // give every page its port; the program goes on without it.
  std::shared_ptr<stream::StreamState> stream_server;
  if (auto started = start_stream_server(startup, out.proxy_url)) {
    stream_server = std::move(*started);
  } else {
    MELVRA_ERROR("melvra", log::tag::none, "Failed to start stream server: {}", started.error());
  }

  // The last plugins and the managed state: the browser shortcuts the pages
  // never get, the shared state, the features' state, the instance lock (whose set-up hands a
  // later start over to the running one and ends it), the global shortcuts
  // and the backend client.
  using fw::plugins::PreventGroup;
  builder.plugin(fw::plugins::prevent_default({PreventGroup::find, PreventGroup::caret_browsing,
                                               PreventGroup::downloads, PreventGroup::view_source,
                                               PreventGroup::open_file, PreventGroup::print,
                                               PreventGroup::context_menu}));
  builder.manage(out.state);
  // The Discord application id is a build setting kept with the signing keys.
  app::manage_feature_state(builder, std::move(stream_server),
                            [] { return integrations::take_native_text(native_discord_app_id(), native_free); });
  builder.plugin(fw::plugins::single_instance(&app::on_second_instance));
  builder.plugin(fw::plugins::global_shortcut(&modules::on_global_shortcut));
  builder.manage(api_client);
  // The files command's downloads run on the engine of the `downloads`
  // command; their transfers, like the backend's, live on the start-up runtime.
  builder.manage(std::make_shared<modules::FilesDownloadEngine>(modules::files_download_engine(startup)));

  // The command table and the set-up hook; the hook runs once every plugin
  // is set up and the first windows exist.
  builder.invoke_handler(&invoke_handler);
  builder.setup([state = out.state](const fw::AppHandle& handle) { return app::setup_app(handle, state); });

  out.context = context.take();
  return out;
}

fw::App build_app(Assembled assembled, std::shared_ptr<fw::Backend> backend) {
  auto app = assembled.builder.build(std::move(assembled.context), std::move(backend));
  if (!app) crash::panic(fmt::format("Failed to start application: {}", app.error()));
  return std::move(*app);
}

}  // namespace melvra::assembly

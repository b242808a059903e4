// Applying the runtime configuration on the model back end: window flags,
// zoom, autolaunch, the one tray icon and its handlers, the neighbours'
// stores, and the configure_runtime command as a page invokes it.
#include "app/runtime_apply.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "api/routing.h"
#include "app/feature_state.h"
#include "config/context.h"
#include "core/log.h"
#include "core/runtime.h"
#include "framework/api/app_core.h"
#include "framework/model/model_backend.h"
#include "integrations/discord.h"
#include "integrations/tunnel_hooks.h"
#include "integrations/tunnel_hooks_testing.h"
#include "integrations/user_proxy.h"
#include "assembly/commands.h"
#include "modules/overlay_config.h"
#include "modules/tray.h"
#include "platform/autolaunch.h"
#include "platform/linux/xdg.h"
#include "support/log_capture.h"
#include "support/model_app.h"
#include "support/temp_home.h"

namespace melvra::app {
namespace {

using fw::Json;
using namespace std::chrono_literals;

using test::kBodyDone;

Configuration sample_config() {
  Configuration config;
  config.window = {true, false, 125, 100};
  config.overlay = {"compact", "top_right", 0.8, 1.0, 320.0, std::nullopt};
  config.routing.platforms["alpha"] = {true, "t-1", std::nullopt};
  config.routing.proxy = {"socks5://user:secret@10.0.0.1:1080", "direct", "all"};
  config.language = "en";
  config.discord = true;
  config.zapret = std::nullopt;
  return config;
}

Json sample_document() {
  return Json::parse(R"({
    "window": {"minimizetotray": false, "autolaunch": true, "maximized_scale": 200, "default_scale": 80},
    "overlay": {"mode": "full", "position": "bottom_left", "opacity": 0.5},
    "routing": {"platforms": {}, "proxy": {"url": null, "stream_delivery": "direct", "proxy_mode": "off"}},
    "language": "ua",
    "discord": false
  })");
}

struct SeenTray {
  std::vector<fw::MenuItem> items;
  bool has_tooltip;
  std::uint32_t icon_width;
};

class RuntimeApply : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process-wide flags: each test starts before the first tray.
    tray_ready().store(false);
    observer_->on_proxy_tunnel = [this](std::string_view url) {
      std::lock_guard lock(mutex_);
      tunnels_.emplace_back(url);
    };
    observer_->on_zapret = [this](std::string_view mode, const std::optional<std::string>& folder, bool starts) {
      std::lock_guard lock(mutex_);
      zapret_asks_.push_back(std::string(mode) + "|" + folder.value_or("<none>") + "|" + (starts ? "go" : "no"));
    };
  }

  static fw::Context small_context() {
    fw::Context context;
    context.identifier = "test.app";
    context.product_name = "Test";
    fw::WindowDeclaration main;
    main.label = "main";
    context.windows = {main};
    context.default_window_icon = fw::Icon{2, 2, fw::Bytes(16, 0xFF)};
    return context;
  }

  // Builds the app and runs `body` on a thread of its own while the loop
  // runs, as the blocking pool would; the app then exits with kBodyDone.
  int run_app(std::function<void(const fw::AppHandle&)> body, fw::Context context = small_context()) {
    backend_ = std::make_shared<fw::model::ModelBackend>();
    fw::Builder builder;
    builder.manage(state_);
    builder.manage(observer_);
    manage_feature_state(builder);
    builder.invoke_handler(assembly::invoke_handler);
    return test::run_model_app(builder, std::move(context), backend_, body);
  }

  fw::Result<> apply(const fw::AppHandle& app, Configuration config) {
    return apply_runtime_config(app, state_, std::move(config));
  }

  void fail_next(const fw::AppHandle& app, std::string operation, std::string error) {
    ASSERT_TRUE(app.run_on_main([&] { backend_->fail_next(std::move(operation), std::move(error)); }));
  }

  // Called on the main thread or after the loop has ended.
  std::vector<SeenTray> trays() const {
    std::vector<SeenTray> out;
    for (const auto& tray : backend_->trays()) {
      const auto& d = tray->declaration();
      out.push_back({d.menu.items, d.tooltip.has_value(), d.icon.width});
    }
    return out;
  }
  std::size_t tray_count(const fw::AppHandle& app) const {
    return app.run_on_main([&] { return backend_->trays().size(); }).value_or(0);
  }

  std::vector<std::string> tunnels() {
    std::lock_guard lock(mutex_);
    return tunnels_;
  }
  std::vector<std::string> zapret_asks() {
    std::lock_guard lock(mutex_);
    return zapret_asks_;
  }

  test::TempHome home_;
  modules::SharedAppState state_ = std::make_shared<modules::AppState>();
  std::shared_ptr<integrations::TunnelHookObserver> observer_ = std::make_shared<integrations::TunnelHookObserver>();
  std::shared_ptr<fw::model::ModelBackend> backend_;
  std::mutex mutex_;
  std::vector<std::string> tunnels_;
  std::vector<std::string> zapret_asks_;
};

TEST_F(RuntimeApply, ZoomFactorsAreClampedPercentages) {
  struct Case {
    std::uint32_t maximized, normal;
    float maximized_zoom, normal_zoom;
  };
  const Case cases[] = {
      {30, 0, 0.5f, 0.5f},
      {250, 100, 2.5f, 1.0f},
      {300, 200, 2.5f, 1.5f},
      {125, 149, 1.25f, 1.49f},
      {4294967295U, 4294967295U, 2.5f, 1.5f},
  };
  EXPECT_EQ(run_app([&](const fw::AppHandle& app) {
              for (const auto& c : cases) {
                auto config = sample_config();
                config.window.maximized_scale = c.maximized;
                config.window.default_scale = c.normal;
                ASSERT_TRUE(apply(app, config));
                EXPECT_FLOAT_EQ(maximized_zoom_factor().get(), c.maximized_zoom) << c.maximized;
                EXPECT_FLOAT_EQ(default_zoom_factor().get(), c.normal_zoom) << c.normal;
              }
            }),
            kBodyDone);
}

// "Start with the system" writes the session's start-up entry or removes it,
// and the state kept is the system's; the configured value stands in only
// where the system cannot be read.
TEST_F(RuntimeApply, StartWithTheSystemWritesOrRemovesTheStartUpEntry) {
  const auto folder = home_.path() / ".config/autostart";
  const auto entry = folder / "test.app.desktop";
  constexpr std::string_view kOwnEntry = "[Desktop Entry]\nType=Application\nExec=elsewhere\n";
  struct Case {
    const char* name;
    std::optional<std::string> entry_text;  // none: no entry
    bool home;                              // false: neither HOME nor XDG_CONFIG_HOME
    bool configured;
    bool expected_autolaunch;
    const char* expected_entry;  // "none", "ours" or "kept"
  };
  const Case cases[] = {
      {"off, no entry", std::nullopt, true, false, false, "none"},
      {"on, no entry", std::nullopt, true, true, true, "ours"},
      {"on, an entry the desktop switched off", "[Desktop Entry]\nExec=melvra\nHidden = true\n", true, true, true,
       "ours"},
      {"on, an entry already", std::string(kOwnEntry), true, true, true, "kept"},
      {"on, hidden only in another group", "[Desktop Entry]\nExec=x\n[Other]\nHidden=true\n", true, true, true, "kept"},
      {"off, an entry", std::string(kOwnEntry), true, false, false, "none"},
      {"on, no home", std::nullopt, false, true, true, "none"},
      {"off, no home", std::nullopt, false, false, false, "none"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(entry);
    if (c.entry_text) test::write_file(entry, *c.entry_text);
    if (!c.home) {
      ::unsetenv("HOME");
      ::unsetenv("XDG_CONFIG_HOME");
    }
    state_->with([&](modules::AppFlags& flags) { flags.autolaunch_enabled = !c.expected_autolaunch; });
    run_app([&](const fw::AppHandle& app) {
      auto config = sample_config();
      config.window.autolaunch = c.configured;
      EXPECT_TRUE(apply(app, config)) << c.name;
    });
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_.path() / ".config").c_str(), 1);
    EXPECT_EQ(state_->get().autolaunch_enabled, c.expected_autolaunch) << c.name;
    EXPECT_EQ(platform::autolaunch_state("test.app"), c.expected_entry != std::string_view("none")) << c.name;
    const std::string text = test::read_file(entry);
    if (c.expected_entry == std::string_view("kept")) {
      EXPECT_EQ(text, *c.entry_text) << c.name;
    } else if (c.expected_entry == std::string_view("ours")) {
      using platform::linux_desktop::desktop_entry_value;
      std::error_code error;
      EXPECT_EQ(desktop_entry_value(text, "Type"), "Application") << c.name;
      EXPECT_EQ(desktop_entry_value(text, "Name"), "Test") << c.name;
      EXPECT_EQ(desktop_entry_value(text, "Icon"), "test.app") << c.name;
      EXPECT_EQ(desktop_entry_value(text, "Hidden"), std::nullopt) << c.name;
      const auto exec = desktop_entry_value(text, "Exec");
      ASSERT_TRUE(exec) << c.name;
      EXPECT_EQ(platform::linux_desktop::exec_program(*exec), std::filesystem::read_symlink("/proc/self/exe", error))
          << c.name << ": " << *exec;
      EXPECT_EQ(std::filesystem::status(entry).permissions() & std::filesystem::perms::all,
                std::filesystem::perms(0644))
          << c.name;
    }
  }
  // Where the entry cannot be written, the state stays the system's and the
  // failure is logged.
  std::filesystem::remove_all(folder);
  test::write_file(folder, "a file where the folder goes");
  test::LogCapture log;
  run_app([&](const fw::AppHandle& app) {
    auto config = sample_config();
    config.window.autolaunch = true;
    EXPECT_TRUE(apply(app, config));
  });
  EXPECT_FALSE(state_->get().autolaunch_enabled);
  const auto lines = log.texts("melvra_lib::modules::autolaunch");
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_TRUE(lines.front().starts_with("[sys] / failed to enable autolaunch: cannot create ")) << lines.front();
}

// The main window's flag follows every configuration.
TEST_F(RuntimeApply, MinimizeToTrayFollowsTheConfiguration) {
  for (const bool minimize : {false, true, false}) {
    run_app([&](const fw::AppHandle& app) {
      auto config = sample_config();
      config.window.minimizetotray = minimize;
      EXPECT_TRUE(apply(app, config));
    });
    EXPECT_EQ(state_->get().minimize_to_tray, minimize);
  }
}

TEST_F(RuntimeApply, TheFirstTrayIsLabelledInTheConfiguredLanguageAndBuiltOnce) {
  const std::pair<const char*, TrayLabels> cases[] = {
      {"en", {"Show", "Exit"}},
      {"ua", {"Показати", "Вихід"}},
      {"ru", {"Показать", "Выход"}},
      {"EN", {"Показать", "Выход"}},
      {"", {"Показать", "Выход"}},
  };
  EXPECT_EQ(run_app([&](const fw::AppHandle& app) {
              for (const auto& [language, labels] : cases) {
                tray_ready().store(false);
                auto config = sample_config();
                config.language = language;
                ASSERT_TRUE(apply(app, config)) << language;
                EXPECT_TRUE(tray_ready().load());
              }
              // Once the tray exists, another language leaves it as it is.
              auto config = sample_config();
              config.language = "en";
              ASSERT_TRUE(apply(app, config));
            }),
            kBodyDone);
  const auto built = trays();
  ASSERT_EQ(built.size(), std::size(cases));
  for (std::size_t i = 0; i < built.size(); ++i) {
    const auto& [language, labels] = cases[i];
    EXPECT_EQ(built[i].items, (std::vector<fw::MenuItem>{{"show_app", labels.show, true, std::nullopt},
                                                         {"quit_app", labels.exit, true, std::nullopt}}))
        << language;
    EXPECT_FALSE(built[i].has_tooltip);
    EXPECT_EQ(built[i].icon_width, 2U) << "the app's default window icon";
  }
}

TEST_F(RuntimeApply, AFailedTrayStepReturnsTheFrameworkTextAndTheNextCallBuildsIt) {
  for (const char* operation : {"menu.item", "menu", "tray"}) {
    tray_ready().store(false);
    {
      std::lock_guard lock(mutex_);
      zapret_asks_.clear();
    }
    const std::string error = std::string(operation) + " refused by the desktop";
    EXPECT_EQ(run_app([&](const fw::AppHandle& app) {
                fail_next(app, operation, error);
                EXPECT_EQ(apply(app, sample_config()), std::unexpected(error)) << operation;
                EXPECT_FALSE(tray_ready().load()) << operation;
                EXPECT_EQ(tray_count(app), 0U) << operation;
                EXPECT_TRUE(zapret_asks().empty()) << "first-tray steps wait for a tray";
                EXPECT_TRUE(apply(app, sample_config())) << operation;
                EXPECT_TRUE(tray_ready().load()) << operation;
                EXPECT_EQ(tray_count(app), 1U) << operation;
              }),
              kBodyDone);
  }
  // The second menu item fails as well as the first.
  tray_ready().store(false);
  run_app([&](const fw::AppHandle& app) {
    ASSERT_TRUE(app.run_on_main([&] {
      backend_->fail_next("menu.item", "first");
      backend_->fail_next("menu.item", "second");
    }));
    EXPECT_EQ(apply(app, sample_config()), std::unexpected(std::string("first")));
    EXPECT_EQ(apply(app, sample_config()), std::unexpected(std::string("second")));
    EXPECT_TRUE(apply(app, sample_config()));
    EXPECT_EQ(tray_count(app), 1U);
  });
}

TEST_F(RuntimeApply, OverlappingCallsBeforeTheTrayBuildOneTray) {
  EXPECT_EQ(run_app([&](const fw::AppHandle& app) {
              // Hold the main thread, so that the call building the tray waits
              // there while the other one runs into it.
              std::promise<void> release;
              std::shared_future<void> released = release.get_future().share();
              ASSERT_TRUE(app.post([released] { released.wait(); }));

              std::mutex mutex;
              std::condition_variable changed;
              int finished = 0;
              fw::Result<> results[2];
              std::thread callers[2];
              for (int i = 0; i < 2; ++i) {
                callers[i] = std::thread([&, i] {
                  auto result = apply(app, sample_config());
                  std::lock_guard lock(mutex);
                  results[i] = std::move(result);
                  ++finished;
                  changed.notify_all();
                });
              }
              {
                std::unique_lock lock(mutex);
                EXPECT_TRUE(changed.wait_for(lock, 20s, [&] { return finished >= 1; }))
                    << "one call should have left the tray to the other";
              }
              release.set_value();
              for (auto& caller : callers) caller.join();
              EXPECT_TRUE(results[0]);
              EXPECT_TRUE(results[1]);
              EXPECT_EQ(tray_count(app), 1U);
              EXPECT_TRUE(tray_ready().load());
            }),
            kBodyDone);
  EXPECT_EQ(zapret_asks().size(), 1U);
}

TEST_F(RuntimeApply, FirstTrayStartsTheTunnelOnlyForAPersonalProxyAndAsksZapretOnce) {
  struct Case {
    const char* mode;
    std::optional<std::string> url;
    bool tunnel;
  };
  const Case cases[] = {
      {"personal", "socks5://user:pw@10.0.0.2:1080", true},
      {"personal", std::nullopt, false},
      {"Personal", "socks5://10.0.0.2:1080", false},
      {"zapret", "socks5://10.0.0.2:1080", false},
  };
  for (const auto& c : cases) {
    tray_ready().store(false);
    {
      std::lock_guard lock(mutex_);
      tunnels_.clear();
      zapret_asks_.clear();
    }
    run_app([&](const fw::AppHandle& app) {
      auto config = sample_config();
      config.routing.proxy.proxy_mode = c.mode;
      config.routing.proxy.url = c.url;
      config.zapret = "/nowhere";
      ASSERT_TRUE(apply(app, config));
      // Later calls leave both alone, whatever they carry.
      config.routing.proxy.proxy_mode = "personal";
      config.routing.proxy.url = "socks5://10.0.0.3:1080";
      ASSERT_TRUE(apply(app, config));
    });
    EXPECT_EQ(tunnels(), c.tunnel ? std::vector<std::string>{*c.url} : std::vector<std::string>{})
        << c.mode << " " << c.url.value_or("<none>");
    EXPECT_EQ(zapret_asks(), std::vector<std::string>{std::string(c.mode) + "|/nowhere|no"}) << c.mode;
  }
}

TEST_F(RuntimeApply, ZapretStartsOnlyInZapretModeFromAFolderThatHoldsIt) {
  const auto with_binary = home_.path() / "with-binary";
  const auto with_script = home_.path() / "with-script";
  const auto with_linux_binary = home_.path() / "with-linux-binary";
  const auto empty = home_.path() / "empty";
  test::write_file(with_binary / "bin/winws.exe", "x");
  test::write_file(with_script / "service.bat", "x");
  test::write_file(with_linux_binary / "nfq/nfqws", "x");
  test::write_file(empty / "winws.exe", "not in bin/");
  struct Case {
    const char* mode;
    std::optional<std::string> folder;
    bool starts;
  };
  const Case cases[] = {
      {"zapret", with_binary.string(), true},
      {"zapret", with_script.string(), true},
      {"zapret", with_linux_binary.string(), true},
      {"zapret", empty.string(), false},
      {"zapret", (home_.path() / "missing").string(), false},
      {"zapret", std::string(), false},
      {"zapret", std::nullopt, false},
      {"Zapret", with_binary.string(), false},
      {"personal", with_binary.string(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(integrations::should_autostart_zapret(c.mode, c.folder), c.starts)
        << c.mode << " " << c.folder.value_or("<none>");
  }
}

TEST_F(RuntimeApply, OverlayRoutingAndDiscordAreStored) {
  modules::overlay_config().set(std::nullopt);
  EXPECT_EQ(modules::read_overlay_config(), std::unexpected(std::string("Overlay has not received its configuration")));
  auto config = sample_config();
  run_app([&](const fw::AppHandle& app) {
    ASSERT_TRUE(apply(app, config));
    EXPECT_EQ(modules::read_overlay_config(), config.overlay);
    EXPECT_EQ(api::read_routing_config(), config.routing);
    const auto discord = app.state<integrations::DiscordPresence>();
    EXPECT_TRUE(discord->enabled());

    auto changed = config;
    changed.overlay.mode = "mini";
    changed.routing.platforms.clear();
    changed.discord = false;
    ASSERT_TRUE(apply(app, changed));
    EXPECT_EQ(modules::read_overlay_config(), changed.overlay);
    EXPECT_EQ(api::read_routing_config(), changed.routing);
    EXPECT_FALSE(discord->enabled());
  });
}

TEST_F(RuntimeApply, TrayMenuItemsShowTheMainWindowOrQuit) {
  EXPECT_EQ(run_app([&](const fw::AppHandle& app) {
              ASSERT_TRUE(app.run_on_main([&] {
                const auto main = backend_->model_window("main");
                std::vector<std::string> events;
                main->on_event([&](const fw::WindowEvent& event) {
                  if (std::holds_alternative<fw::WindowEvent::Focused>(event.kind)) events.emplace_back("focused");
                  if (std::holds_alternative<fw::WindowEvent::StateChanged>(event.kind)) events.emplace_back("state");
                });
                ASSERT_TRUE(main->minimize());
                events.clear();
                // A failed step does not stop the ones after it; focus comes
                // before the restore.
                backend_->fail_next("window.show", "cannot show");
                modules::on_tray_menu_event(app, "show_app");
                EXPECT_EQ(events, (std::vector<std::string>{"focused", "state"}));
                EXPECT_TRUE(main->state().focused);
                EXPECT_FALSE(main->state().minimized);

                ASSERT_TRUE(main->hide());
                modules::on_tray_menu_event(app, "show_app");
                EXPECT_TRUE(main->state().visible);
                EXPECT_TRUE(main->state().focused);

                ASSERT_TRUE(main->hide());
                for (const char* other : {"Quit_app", "show", ""}) modules::on_tray_menu_event(app, other);
                EXPECT_FALSE(main->state().visible);
              }));
            }),
            kBodyDone)
      << "unknown items do not end the program";
  EXPECT_EQ(run_app([&](const fw::AppHandle& app) { modules::on_tray_menu_event(app, "quit_app"); }), 0);
}

TEST_F(RuntimeApply, TrayIconLeftReleaseAndDoubleClicksShowTheMainWindow) {
  using Event = fw::TrayIconEvent;
  struct Case {
    const char* name;
    Event event;
    bool shows;
  };
  const Case cases[] = {
      {"left up", {Event::Kind::click, Event::Button::left, Event::State::up}, true},
      {"left down", {Event::Kind::click, Event::Button::left, Event::State::down}, false},
      {"right up", {Event::Kind::click, Event::Button::right, Event::State::up}, false},
      {"middle up", {Event::Kind::click, Event::Button::middle, Event::State::up}, false},
      {"double left", {Event::Kind::double_click, Event::Button::left, Event::State::down}, true},
      {"double right", {Event::Kind::double_click, Event::Button::right, Event::State::up}, true},
      {"enter", {Event::Kind::enter, Event::Button::left, Event::State::up}, false},
      {"move", {Event::Kind::move, Event::Button::left, Event::State::up}, false},
  };
  run_app([&](const fw::AppHandle& app) {
    ASSERT_TRUE(app.run_on_main([&] {
      const auto main = backend_->model_window("main");
      for (const auto& c : cases) {
        ASSERT_TRUE(main->hide());
        ASSERT_TRUE(main->minimize());
        modules::on_tray_icon_event(app, c.event);
        EXPECT_EQ(main->state().visible, c.shows) << c.name;
        EXPECT_EQ(main->state().minimized, !c.shows) << c.name;
      }
    }));
  });
}

TEST_F(RuntimeApply, TheBuiltTrayCarriesTheHandlers) {
  run_app([&](const fw::AppHandle& app) {
    ASSERT_TRUE(apply(app, sample_config()));
    ASSERT_TRUE(app.run_on_main([&] {
      ASSERT_EQ(backend_->trays().size(), 1U);
      const auto& declaration = backend_->trays().front()->declaration();
      const auto main = backend_->model_window("main");
      declaration.on_icon(app, {fw::TrayIconEvent::Kind::click, fw::TrayIconEvent::Button::left,
                                fw::TrayIconEvent::State::up});
      EXPECT_TRUE(main->state().visible);
      ASSERT_TRUE(main->hide());
      declaration.on_menu(app, "show_app");
      EXPECT_TRUE(main->state().visible);
    }));
  });
}

TEST_F(RuntimeApply, TheStreamClientIsSwappedAndLoggedWithoutCredentials) {
  test::LogCapture log("trace");
  const auto logged = [&] {
    std::vector<std::string> out;
    for (const auto& line : log.lines()) {
      if (line.text.find("Proxy updated") != std::string::npos) out.push_back(line.target + " " + line.text);
    }
    return out;
  };

  // Without a stream server nothing is built or logged.
  run_app([&](const fw::AppHandle& app) {
    ASSERT_EQ(app.state<stream::StreamState>(), nullptr);
    auto config = sample_config();
    config.routing.proxy.proxy_mode = "personal";
    ASSERT_TRUE(apply(app, config));
  });
  EXPECT_TRUE(logged().empty());

  auto runtime = core::Runtime::create({.workers = 1});
  ASSERT_TRUE(runtime);
  stream::StreamState state(**runtime, 1, stream::TargetGuard::system(), nullptr);
  api::Proxy proxy{"socks5://user:pa:ss@10.0.0.1:1080/x?y", "direct", "personal"};
  const auto read = [](const api::Proxy& given) { return integrations::UserProxy::read(personal_proxy(given)); };
  apply_stream_proxy(&state, read(proxy), false);
  ASSERT_NE(state.client.get(), nullptr);
  // The client itself needs the credentials; the colon of the password is
  // percent-encoded, as libcurl expects.
  ASSERT_TRUE(state.client.get()->proxy);
  EXPECT_EQ(state.client.get()->proxy->url, "socks5://user:pa%3Ass@10.0.0.1:1080");
  EXPECT_FALSE(state.client.get()->lanes.empty());
  proxy.proxy_mode = "Personal";
  apply_stream_proxy(&state, read(proxy), false);
  EXPECT_EQ(state.client.get()->proxy, std::nullopt);
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          R"(melvra::stream [stream_server] Proxy updated (proxy: Some("socks5://10.0.0.1:1080")))",
                          "melvra::stream [stream_server] Proxy updated (proxy: None)",
                      }));
  for (const auto& line : log.lines()) {
    for (const char* secret : {"pa:ss", "user:", "secret"}) {
      EXPECT_EQ(line.text.find(secret), std::string::npos) << line.text;
    }
  }
}

// The user's text is read once into what the clients take: a share URL is
// the tunnel's, anything else a proxy URL or nothing. The log form keeps
// scheme, host and port alone.
TEST(UserProxy, IsReadOnceIntoTheTunnelsShareAProxyUrlOrNothing) {
  using integrations::UserProxy;
  struct Case {
    std::optional<std::string> text;
    const char* kind;  // "none", "share" or the proxy's log form
  };
  const Case cases[] = {
      {std::nullopt, "none"},
      {"", "none"},
      {"vless://uuid@server.example:443?security=reality", "share"},
      {"ss://bWV0aG9kOnB3@server.example:8388", "share"},
      {"trojan://secret@server.example:443", "share"},
      {"socks5://user:pa:ss@10.0.0.1:1080/x?y", "socks5://10.0.0.1:1080"},
      {"https://user@proxy.example/", "https://proxy.example:443"},
      {"http://us@er:p@ss@proxy.example:8080#frag", "http://proxy.example:8080"},
      {"host:8080", "http://host:8080"},
      {"user:pw@host:8080", "http://host:8080"},
      {"socks5h://[::1]:1080", "socks5h://[::1]:1080"},
      {"[::1]:1080", "http://[::1]:1080"},
      // A text that is no URL with a host is read after "http://", where
      // "socks5:" becomes a host with an empty port.
      {"socks5://host:99999999", "http://socks5:80"},
      // Names no proxy: no client takes it.
      {"ftp://proxy.example:21", "none"},
      {"VLESS://uuid@server.example:443", "none"},
  };
  for (const auto& c : cases) {
    const UserProxy read = UserProxy::read(c.text);
    std::string kind = "none";
    if (std::holds_alternative<UserProxy::ShareUrl>(read.value)) kind = "share";
    if (const auto* url = std::get_if<net::ProxyUrl>(&read.value)) kind = url->for_log();
    EXPECT_EQ(kind, c.kind) << c.text.value_or("<none>");
  }
  // Without a tunnel a share URL routes nowhere, with one to the tunnel's
  // port; a proxy URL routes to itself.
  EXPECT_EQ(integrations::user_proxy_route(UserProxy::read("vless://uuid@server.example:443"), false), std::nullopt);
  EXPECT_EQ(integrations::user_proxy_route(UserProxy::read("vless://uuid@server.example:443"), true),
            integrations::tunnel_client_proxy());
  EXPECT_EQ(integrations::user_proxy_route(UserProxy::read("socks5h://p.example"), false),
            net::parse_proxy_url("socks5h://p.example:1080").value());
}

// ---- the command as a page invokes it --------------------------------

class ConfigureRuntimeCommand : public RuntimeApply {
 protected:
  static fw::Result<Json> invoke(const fw::AppHandle& app, Json args) {
    auto answer = std::make_shared<std::promise<fw::Result<Json>>>();
    auto future = answer->get_future();
    fw::Invoke invoke;
    invoke.command = "configure_runtime";
    invoke.body = std::move(args);
    invoke.window = "main";
    invoke.webview = "main";
    invoke.origin = fw::Origin::app();
    invoke.resolver = fw::Resolver([answer](fw::Result<Json> result) { answer->set_value(std::move(result)); });
    const auto sent = app.run_on_main([&] { static_cast<fw::EngineHost&>(app.core()).on_invoke(std::move(invoke)); });
    if (!sent) return std::unexpected("not sent: " + sent.error());
    if (future.wait_for(20s) != std::future_status::ready) return std::unexpected(std::string("no answer"));
    return future.get();
  }
};

TEST_F(ConfigureRuntimeCommand, RefusesBadArgumentsWithoutApplyingAnything) {
  modules::overlay_config().set(std::nullopt);
  const auto invalid = [](std::string reason) {
    return std::unexpected("invalid args `configuration` for command `configure_runtime`: " + std::move(reason));
  };
  auto no_window = sample_document();
  no_window.erase("window");
  auto wrong_scale = sample_document();
  wrong_scale["window"]["default_scale"] = "100";
  auto short_array = Json::array({sample_document()["window"], sample_document()["overlay"]});
  const std::pair<Json, fw::Result<Json>> cases[] = {
      {Json::object(), invalid("command configure_runtime missing required key configuration")},
      {Json::array({sample_document()}), invalid("command configure_runtime missing required key configuration")},
      {{{"Configuration", sample_document()}}, invalid("command configure_runtime missing required key configuration")},
      {{{"configuration", 5}}, invalid("invalid type: integer `5`, expected struct Configuration")},
      {{{"configuration", nullptr}}, invalid("invalid type: null, expected struct Configuration")},
      {{{"configuration", no_window}}, invalid("missing field `window`")},
      {{{"configuration", wrong_scale}}, invalid(R"(invalid type: string "100", expected u32)")},
      {{{"configuration", short_array}}, invalid("invalid length 2, expected struct Configuration with 6 elements")},
  };
  EXPECT_EQ(run_app(
                [&](const fw::AppHandle& app) {
                  for (const auto& [args, expected] : cases) EXPECT_EQ(invoke(app, args), expected) << args.dump();
                },
                config::generated_context()),
            kBodyDone);
  EXPECT_TRUE(backend_->trays().empty());
  EXPECT_FALSE(tray_ready().load());
  EXPECT_TRUE(state_->get().minimize_to_tray) << "the default stays";
  EXPECT_FALSE(modules::read_overlay_config());
}

TEST_F(ConfigureRuntimeCommand, AppliesAValidConfigurationInObjectAndArrayForm) {
  const auto document = sample_document();
  const Json as_array = Json::array({Json::array({false, true, 200, 80}), document["overlay"],
                                     Json::array({Json::object(), Json::array({nullptr, "direct", "off"})}), "ua",
                                     false, nullptr});
  EXPECT_EQ(run_app(
                [&](const fw::AppHandle& app) {
                  EXPECT_EQ(invoke(app, {{"configuration", document}, {"extra", 1}}), Json(nullptr));
                  EXPECT_EQ(invoke(app, {{"configuration", as_array}}), Json(nullptr));
                },
                config::generated_context()),
            kBodyDone);
  const modules::AppFlags flags = state_->get();
  EXPECT_FALSE(flags.minimize_to_tray);
  EXPECT_TRUE(flags.autolaunch_enabled);
  EXPECT_TRUE(std::filesystem::exists(home_.path() / ".config/autostart/" MELVRA_APP_IDENTIFIER ".desktop"))
      << "both forms ask for the start-up entry";
  EXPECT_FLOAT_EQ(maximized_zoom_factor().get(), 2.0f);
  EXPECT_FLOAT_EQ(default_zoom_factor().get(), 0.8f);
  EXPECT_EQ(modules::read_overlay_config().value_or(modules::overlay::Configuration{}).position, "bottom_left");
  const auto built = trays();
  ASSERT_EQ(built.size(), 1U);
  EXPECT_EQ(built[0].items.at(0).label, "Показати");
  EXPECT_EQ(built[0].icon_width, 32U);
}

TEST_F(ConfigureRuntimeCommand, AFailedTrayIsTheAnswer) {
  EXPECT_EQ(run_app(
                [&](const fw::AppHandle& app) {
                  fail_next(app, "tray", "no tray on this desktop");
                  EXPECT_EQ(invoke(app, {{"configuration", sample_document()}}),
                            std::unexpected(std::string("no tray on this desktop")));
                  EXPECT_EQ(invoke(app, {{"configuration", sample_document()}}), Json(nullptr));
                },
                config::generated_context()),
            kBodyDone);
  EXPECT_EQ(trays().size(), 1U);
}

}  // namespace
}  // namespace melvra::app

// melvra-drive: the real application assembly on the in-process back end,
// driven by JSON lines on standard input and reporting JSON lines on
// standard output, so that tests and people can act as the pages and the
// user do.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/codec.h"
#include "core/crash.h"
#include "core/log.h"
#include "framework/api/app_core.h"
#include "framework/model/model_backend.h"
#include "framework/api/core_commands.h"
#include "framework/model/model_dialogs.h"
#include "framework/model/model_shortcuts.h"
#include "framework/plugins/plugins.h"
#include "platform/model/desktop_model.h"
#include "assembly/assembly.h"
#include "stream/state.h"

namespace {

using melvra::fw::Json;
namespace fw = melvra::fw;
namespace model = melvra::fw::model;

class Output {
 public:
  void write(const Json& line) { write_text(line.dump(-1, ' ', false, Json::error_handler_t::replace)); }

  void write_text(std::string text) {
    text += '\n';
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

Output g_out;

// Invokes and scheme requests sent but not answered yet; the end of input
// waits for them, so that a piped script gets all its answers.
std::mutex g_pending_mutex;
std::condition_variable g_pending_done;
int g_pending = 0;

void begin_pending() {
  std::lock_guard lock(g_pending_mutex);
  ++g_pending;
}

void end_pending() {
  std::lock_guard lock(g_pending_mutex);
  --g_pending;
  g_pending_done.notify_all();
}

Json channel_message(const fw::ChannelMessage& message) {
  if (const auto* text = std::get_if<std::string>(&message)) return {{"text", *text}};
  if (const auto* json = std::get_if<Json>(&message)) return {{"json", *json}};
  return {{"bytes", melvra::core::base64_encode(std::get<fw::Bytes>(message))}};
}

fw::Origin origin_of(const Json& line) {
  if (!line.contains("origin") || line["origin"] == "app") return fw::Origin::app();
  return fw::Origin::remote(line["origin"].get<std::string>());
}

std::string text_or(const Json& line, const char* key, std::string fallback) {
  return line.contains(key) && line[key].is_string() ? line[key].get<std::string>() : std::move(fallback);
}

class Driver {
 public:
  Driver(std::shared_ptr<model::ModelBackend> backend, fw::AppHandle app)
      : backend_(std::move(backend)), app_(std::move(app)) {}

  // Runs on the main thread.
  // True when an answer will come later, through a resolver or responder.
  bool handle(const Json& line) {
    if (line.contains("cmd")) return invoke(line);
    if (line.contains("close_channel")) {
      backend_->host().on_channel_closed(line["close_channel"].get<std::uint64_t>());
      return false;
    }
    if (line.contains("emit")) {
      backend_->host().on_page_event(
          fw::Event{line["emit"].get<std::string>(), line.value("payload", Json(nullptr)), "*"});
      return false;
    }
    if (line.contains("scheme")) return scheme(line);
    if (line.contains("user")) {
      user(line);
      return false;
    }
    if (line.contains("inspect")) {
      const std::string what = line["inspect"].get<std::string>();
      g_out.write({{"inspect", what}, {"state", inspect(what)}});
      return false;
    }
    if (line.contains("advance")) return advance(line);
    g_out.write({{"err", "unknown input: " + line.dump()}});
    return false;
  }

  // Test clock, set up by main: {"advance":ms,"sleeping":n} waits until at
  // least n sleeps (default 1) wait on the clock, so that one begun just
  // before is reached, then moves the clock on by ms. Off the main thread:
  // what is about to sleep may need the main loop first.
  static std::unique_ptr<melvra::core::clock::TestClock>& test_clock() {
    static std::unique_ptr<melvra::core::clock::TestClock> clock;
    return clock;
  }

 private:
  bool advance(const Json& line) {
    const Json& by = line["advance"];
    const auto sleeping = line.value("sleeping", std::size_t{1});
    if (!test_clock()) {
      g_out.write({{"advance", by}, {"err", "no test clock (MELVRA_TEST_CLOCK=manual)"}});
      return false;
    }
    std::thread([by, sleeping] {
      auto& clock = *test_clock();
      if (!clock.wait_until_sleeping(sleeping)) {
        g_out.write({{"advance", by}, {"err", fmt::format("fewer than {} sleeps wait", sleeping)}});
      } else {
        clock.advance(std::chrono::milliseconds(by.get<std::int64_t>()));
        g_out.write({{"advance", by}, {"done", true}});
      }
      end_pending();
    }).detach();
    return true;
  }

  bool invoke(const Json& line) {
    const Json id = line.value("id", Json(nullptr));
    const std::string window = text_or(line, "window", "main");
    const std::string webview = text_or(line, "webview", window);
    const auto target = backend_->model_window(webview);
    if (!target) return refuse(id, "webview not found: " + webview);
    if (!target->model_webview()->ipc()) return refuse(id, "no IPC bridge in this web view");

    fw::Invoke invoke;
    invoke.command = line["cmd"].get<std::string>();
    if (line.contains("raw")) {
      auto bytes = melvra::core::base64_decode(line["raw"].get<std::string>());
      if (!bytes) return refuse(id, "raw is not base64");
      invoke.body = std::move(*bytes);
    } else {
      invoke.body = line.value("args", Json::object());
    }
    invoke.window = window;
    invoke.webview = webview;
    invoke.origin = origin_of(line);
    // Answers reach the page through the main loop, as channel messages do,
    // so that a message sent before the answer is never seen after it.
    const auto deliver = [backend = backend_](std::function<void()> write) {
      if (!backend->post(write)) write();
    };
    invoke.resolver = fw::Resolver([id, deliver](fw::Result<Json> result) {
      deliver([id, result = std::move(result)] {
        if (result) g_out.write({{"id", id}, {"ok", *result}});
        else g_out.write({{"id", id}, {"err", result.error()}});
        // Only once the answer is out: the end of input may be waiting to quit.
        end_pending();
      });
    }, [id, deliver](std::string json_text) {
      deliver([id, json_text = std::move(json_text)] {
        // A record in field order: written as it came.
        g_out.write_text(fmt::format("{{\"id\":{},\"ok\":{}}}", id.dump(), json_text));
        end_pending();
      });
    });
    backend_->host().on_invoke(std::move(invoke));
    return true;
  }

  static bool refuse(const Json& id, std::string error) {
    g_out.write({{"id", id}, {"err", std::move(error)}});
    return false;
  }

  bool scheme(const Json& line) {
    const Json id = line.value("id", Json(nullptr));
    fw::SchemeRequest request;
    request.method = text_or(line, "method", "GET");
    request.url = text_or(line, "url", "");
    if (line.contains("headers")) {
      for (const auto& [name, value] : line["headers"].items()) request.headers.emplace_back(name, value.get<std::string>());
    }
    if (line.contains("body")) {
      auto bytes = melvra::core::base64_decode(line["body"].get<std::string>());
      if (!bytes) return refuse(id, "body is not base64");
      request.body = std::move(*bytes);
    }
    request.webview = text_or(line, "webview", "main");
    request.origin = origin_of(line);
    fw::SchemeResponder responder([id](fw::SchemeResponse response) {
      Json headers = Json::object();
      for (const auto& [name, value] : response.headers) headers[name] = value;
      g_out.write({{"id", id},
                   {"status", response.status},
                   {"headers", headers},
                   {"body", melvra::core::base64_encode(response.body)}});
      end_pending();
    });
    backend_->host().on_scheme_request(line["scheme"].get<std::string>(), std::move(request), std::move(responder));
    return true;
  }

  void user(const Json& line) {
    const std::string action = line["user"].get<std::string>();
    if (action == "navigate") {
      // A navigation that the page or the user starts, played through the
      // navigation hooks: the answer says whether they let it through.
      auto allowed = navigate(line);
      if (allowed) g_out.write({{"user", action}, {"done", true}, {"allowed", *allowed}});
      else g_out.write({{"user", action}, {"err", allowed.error()}});
      return;
    }
    auto done = user_action(action, line);
    if (done) g_out.write({{"user", action}, {"done", true}});
    else g_out.write({{"user", action}, {"err", done.error()}});
  }

  fw::Result<bool> navigate(const Json& line) {
    const std::string label = text_or(line, "window", "main");
    const auto window = backend_->model_window(label);
    if (!window) return std::unexpected("window not found: " + label);
    return window->model_webview()->user_navigate(text_or(line, "url", ""));
  }

  Json inspect(const std::string& what) const {
    if (what == "taskbar") return melvra::platform::model::inspect_taskbar();
    if (what == "frames") return melvra::platform::model::inspect_frames();
    if (what == "plugins") {
      Json out = Json::array();
      for (const auto& plugin : app_.core().plugins) {
        if (std::ranges::find(fw::kCoreFamilies, plugin.name) != std::end(fw::kCoreFamilies)) continue;  // built in
        out.push_back({{"name", plugin.name}, {"settings", plugin.settings}});
      }
      return out;
    }
    if (what == "shortcuts") {
      const auto* keys = dynamic_cast<model::ModelShortcutHost*>(app_.state<fw::ShortcutHost>().get());
      return keys != nullptr ? keys->inspect() : Json(nullptr);
    }
    if (what == "dialogs") {
      const auto dialogs = app_.state<fw::DialogHost>();
      const auto* model_dialogs = dynamic_cast<model::ModelDialogHost*>(dialogs.get());
      return model_dialogs != nullptr ? model_dialogs->inspect() : Json(nullptr);
    }
    if (what == "deep_links") {
      const auto links = app_.state<fw::plugins::DeepLinkState>();
      if (!links) return nullptr;
      std::lock_guard lock(links->mutex);
      return {{"registered", links->registered}, {"current", links->current}};
    }
    if (what == "env") {
      Json out = Json::object();
      for (const char* name : {"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", "http_proxy", "https_proxy", "all_proxy"}) {
        const char* value = std::getenv(name);
        out[name] = value != nullptr ? Json(value) : Json(nullptr);
      }
      return out;
    }
    return backend_->inspect(what);
  }

  fw::Result<> user_action(const std::string& action, const Json& line) {
    if (action == "second_start") {
      const auto handler = app_.state<fw::plugins::SecondInstanceHandler>();
      if (!handler) return std::unexpected(std::string("there is no single-instance plugin"));
      (*handler)(app_, line.value("args", std::vector<std::string>{}), line.value("cwd", std::string()));
      return {};
    }
    if (action == "shortcut") {
      auto* keys = dynamic_cast<model::ModelShortcutHost*>(app_.state<fw::ShortcutHost>().get());
      if (keys == nullptr) return std::unexpected(std::string("there is no shortcut host"));
      const auto state =
          text_or(line, "state", "pressed") == "released" ? fw::ShortcutState::released : fw::ShortcutState::pressed;
      return keys->press(text_or(line, "accelerator", ""), state);
    }
    if (action == "dialog") {
      // The user's answer to the open dialog, or to the next one shown:
      // {"pick":[paths]}, {"cancel":true} or {"button":n}.
      auto* dialogs = dynamic_cast<model::ModelDialogHost*>(app_.state<fw::DialogHost>().get());
      if (dialogs == nullptr) return std::unexpected(std::string("there is no dialog host"));
      auto answer = model::DialogAnswer::from_json(line.value("answer", Json::object()));
      if (!answer) return std::unexpected(answer.error());
      dialogs->answer(std::move(*answer));
      return {};
    }
    if (action == "media_button") {
      const auto media = app_.state<fw::plugins::MediaSessionState>();
      std::function<void(int)> handler;
      if (media) {
        std::lock_guard lock(media->mutex);
        handler = media->handler;
      }
      if (!handler) return std::unexpected(std::string("no media handler is registered"));
      handler(line.value("action", 0));
      return {};
    }
    if (action == "taskbar_button") {
      if (!melvra::platform::model::click_taskbar_button(text_or(line, "window", "main"), line.value("id", 0))) {
        return std::unexpected(std::string("the window has no taskbar buttons"));
      }
      return {};
    }
    if (action == "tray_menu" || action == "tray_icon") {
      if (backend_->trays().empty()) return std::unexpected(std::string("there is no tray icon"));
      const auto& tray = backend_->trays().back()->declaration();
      if (action == "tray_menu") {
        if (tray.on_menu) tray.on_menu(app_, line.value("id", std::string()));
        return {};
      }
      fw::TrayIconEvent event;
      event.kind = line.value("double", false) ? fw::TrayIconEvent::Kind::double_click : fw::TrayIconEvent::Kind::click;
      const std::string button = line.value("button", std::string("left"));
      event.button = button == "right"    ? fw::TrayIconEvent::Button::right
                     : button == "middle" ? fw::TrayIconEvent::Button::middle
                                          : fw::TrayIconEvent::Button::left;
      event.state = line.value("state", std::string("up")) == "down" ? fw::TrayIconEvent::State::down
                                                                     : fw::TrayIconEvent::State::up;
      if (tray.on_icon) tray.on_icon(app_, event);
      return {};
    }
    const std::string label = text_or(line, "window", "main");
    const auto window = backend_->model_window(label);
    if (!window) return std::unexpected("window not found: " + label);
    if (action == "set_cookie") {
      // A cookie that the window's page received from its site.
      backend_->set_cookie({.name = text_or(line, "name", ""),
                            .value = text_or(line, "value", ""),
                            .domain = text_or(line, "domain", ""),
                            .path = text_or(line, "path", "/")});
      return {};
    }
    if (action == "close") window->user_close();
    else if (action == "minimize") window->user_minimize();
    else if (action == "maximize") window->user_maximize();
    else if (action == "unmaximize") window->user_unmaximize();
    else if (action == "restore") window->user_restore();
    else if (action == "fullscreen") window->user_fullscreen(line.value("on", true));
    else if (action == "focus") window->user_focus(line.value("focused", true));
    else if (action == "resize") window->user_resize({line.value("w", 0U), line.value("h", 0U)});
    else if (action == "move") window->user_move({line.value("x", 0), line.value("y", 0)});
    else if (action == "scale") window->user_scale(line.value("factor", 1.0));
    else if (action == "drop") {
      window->user_drop(line.value("paths", std::vector<std::string>{}), {line.value("x", 0), line.value("y", 0)});
    }
    else return std::unexpected("unknown user action: " + action);
    return {};
  }

  std::shared_ptr<model::ModelBackend> backend_;
  fw::AppHandle app_;
};

void read_input(std::shared_ptr<model::ModelBackend> backend, std::shared_ptr<Driver> driver, fw::AppHandle app) {
  std::string text;
  while (std::getline(std::cin, text)) {
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    Json line = Json::parse(text, nullptr, false);
    if (line.is_discarded() || !line.is_object()) {
      g_out.write({{"err", "input is not a JSON object: " + text}});
      continue;
    }
    begin_pending();
    const bool queued = backend->post([driver, line = std::move(line)] {
      bool answer_pending = false;
      try {
        answer_pending = driver->handle(line);
      } catch (const Json::exception& error) {
        g_out.write({{"err", std::string("malformed input: ") + error.what()}});
      }
      if (!answer_pending) end_pending();
    });
    if (!queued) return;
  }
  // The end of input quits, as the tray's exit item does, once what was
  // asked has been answered (a command that never answers is waited for
  // 30 s at most).
  {
    std::unique_lock lock(g_pending_mutex);
    g_pending_done.wait_for(lock, std::chrono::seconds(30), [] { return g_pending == 0; });
  }
  // Through the queue, so that what the last inputs set off is delivered first.
  if (!backend->post([app] { app.exit(0); })) app.exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace melvra;
  try {
    crash::install_fatal_signal_handlers();
    log::init_from_env();
    // The environment is written before the first thread, as process start
    // does it for the program.
    auto environment = assembly::prepare_environment();
#if MELVRA_TEST_HOOKS
    // A steady clock and timers that move only when a test says so.
    if (const char* clock = std::getenv("MELVRA_TEST_CLOCK"); clock != nullptr && std::string_view(clock) == "manual") {
      Driver::test_clock() = std::make_unique<core::clock::TestClock>();
    }
#endif
    auto startup = core::Runtime::create({.workers = 2, .stack_size = 2 * 1024 * 1024});
    if (!startup) crash::panic(startup.error());

    auto backend = std::make_shared<model::ModelBackend>();
    backend->set_observer({
        .on_event = [](const fw::Event& event) {
          // A record keeps its field order on the line, as the pages get it.
          fw::OrderedJson line;
          line["event"] = event.name;
          line["payload"] = event.record ? *event.record : fw::OrderedJson(event.payload);
          line["to"] = event.target;
          g_out.write_text(line.dump(-1, ' ', false, fw::OrderedJson::error_handler_t::replace));
        },
        .on_channel = [](const std::string&, std::uint64_t id, const fw::ChannelMessage& message) {
          Json line = channel_message(message);
          line["channel"] = id;
          g_out.write(line);
        },
        .on_relaunch = [](const std::vector<std::string>& args) {
          g_out.write({{"relaunch", {{"args", args}}}});
          g_out.write({{"exit", 0}});
        },
    });

    auto assembled = assembly::assemble(**startup, std::move(environment), std::vector<std::string>(argv, argv + argc));
    assembled.builder.manage<fw::DialogHost>(std::make_shared<model::ModelDialogHost>());
    assembled.builder.manage<fw::ShortcutHost>(std::make_shared<model::ModelShortcutHost>());
    auto app = assembly::build_app(std::move(assembled), backend);
    const fw::AppHandle handle = app.handle();
    auto driver = std::make_shared<Driver>(backend, handle);
    backend->post([backend, driver, handle] {
      const auto server = handle.state<stream::StreamState>();
      g_out.write({{"ready", {{"stream_port", server ? Json(server->port) : Json(nullptr)}}}});
      std::thread(read_input, backend, driver, handle).detach();
      // Stream labels begin once the driver is ready, and after what the
      // set-up left for the main loop: their first pass reads every process
      // of the system and loads the sound server's client, which nothing
      // before the ready line needs, and no thread can start meanwhile.
      backend->post([] { assembly::start_sound_labelling(); });
    });
    const int code = app.run();
    g_out.write({{"exit", code}});
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
  } catch (...) {
    crash::report_escaped(std::current_exception());
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(101);
  }
}

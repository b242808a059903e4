/*
 * Checks proxy URLs and starts, stops and reports the sing-box process that serves share links as
 * a local proxy. The command answers "validate" and "status" directly and sends "start" and "stop"
 * to the blocking pool. A start first stops whatever ran before; a share link then becomes a
 * config file, a ready tool and a child process, while any other URL is only written to the marker
 * file. One mutex puts starts in a row, and a second guards the child slot together with the pid
 * file and marker of a tunnel. The listener is called after the slot lock is released.
 */
#include "integrations/proxy_tunnel.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/args.h"
#include "core/crash.h"
#include "core/files.h"
#include "core/json_read.h"
#include "core/log.h"
#include "core/storage.h"
#include "core/url/url.h"
#include "core/url/encoding.h"
#include "integrations/share_url.h"
#include "net/client.h"
#include "platform/child_process.h"

namespace melvra::integrations {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Only "validate" and "start" read the url; "stop" and "status" ignore it.
struct ProxyArgs {
  std::string action;
  std::optional<std::string> url;
};

constexpr auto json_shape(core::json::tag<ProxyArgs>) {
  return core::json::record("ProxyArgs", core::json::field("action", &ProxyArgs::action),
                            core::json::field("url", &ProxyArgs::url));
}

constexpr auto kDownloadTimeout = std::chrono::seconds(180);
// How long a stopped tunnel may take to go away before the next one binds
// its port.
constexpr auto kEndWait = std::chrono::seconds(5);

// One kind of share link: the prefix selects it, the type is what validation reports, and build
// returns the tunnel config or the reason the link is not usable.
struct ShareScheme {
  std::string_view prefix;
  std::string_view type;
  std::expected<json, std::string> (*build)(std::string_view);
};
// In the order the prefixes are tried.
constexpr ShareScheme kShareSchemes[] = {
    {"vless://", "vless", &build_vless_config},
    {"ss://", "ss", &build_shadowsocks_config},
    {"trojan://", "trojan", &build_trojan_config},
};
// Consulted by validation only; a start accepts any URL that is not a share link.
constexpr std::string_view kDirectSchemes[] = {"http", "https", "socks5", "socks5h"};

const ShareScheme* share_scheme(std::string_view url) {
  for (const auto& scheme : kShareSchemes)
    if (url.starts_with(scheme.prefix)) return &scheme;
  return nullptr;
}

json stopped_status() { return {{"running", false}, {"status", "stopped"}}; }

// The system may give an old pid to another program, so the number alone does not prove that the
// tunnel still runs. The tool path is resolved first so that a symlink in it does not spoil the
// comparison, and a failed lookup counts as no.
bool runs(pid_t pid, const fs::path& tool) {
  const auto executable = platform::process_executable(pid);
  if (!executable) return false;
  std::error_code error;
  const fs::path expected = fs::weakly_canonical(tool, error);
  return !error && *executable == expected;
}

// Kills `pid` when it runs `tool`, and waits (bounded) until it has ended,
// reaping it when it is our child.
void end_process(pid_t pid, const fs::path& tool) {
  // No signal goes to a process that is not the tool. child_ended() is still called, to collect a
  // child of ours that has already exited.
  if (!runs(pid, tool)) {
    platform::child_ended(pid);
    return;
  }
  platform::send_signal(pid, SIGKILL);
  const auto deadline = std::chrono::steady_clock::now() + kEndWait;
  while (std::chrono::steady_clock::now() < deadline) {
    // A killed child remains as a zombie until its parent collects it, so this comes before the
    // check for life. A tunnel from an earlier run is not our child, and for it process_alive()
    // alone ends the wait. After 5 s the function returns all the same.
    platform::child_ended(pid);
    if (!platform::process_alive(pid)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::optional<pid_t> read_pid_file(const fs::path& path) {
  std::ifstream file(path);
  long value = 0;
  // "4242" is accepted, while "abc", "0", "-5" and numbers too large for pid_t are not. Zero and
  // negative values must not pass, because kill() takes them as process groups.
  if (!(file >> value) || value <= 0 || value > std::numeric_limits<pid_t>::max()) return std::nullopt;
  return static_cast<pid_t>(value);
}

// A tunnel an earlier run of the program left behind: the pid file names it,
// and it is ended only while it runs one of our tools.
bool end_recorded_tunnel(const TunnelPlace& place) {
  if (!place.data_dir) return false;
  const fs::path pid_file = *place.data_dir / kTunnelPidFile;
  const auto pid = read_pid_file(pid_file);
  std::error_code ignored;
  // The file goes away before the process is looked at, so a stale or unreadable record is
  // considered only once.
  fs::remove(pid_file, ignored);
  if (!pid) return false;
  // The tool may have been started from the data folder or from beside the program, so both paths
  // are compared.
  std::vector<fs::path> tools{installed_tool_path(*place.data_dir)};
  if (place.executable_dir) tools.push_back(*place.executable_dir / kTunnelToolName);
  for (const auto& tool : tools) {
    if (!runs(*pid, tool)) continue;
    end_process(*pid, tool);
    return true;
  }
  return false;
}

// Starts no process: the marker is its only effect. Mode 0600 keeps a URL that may carry a
// password readable by its owner alone.
json start_direct(const std::string& url) {
  // Written as it stands: whether it is a proxy is for the "validate" action
  // now and for the marker's reader at the next start.
  if (const auto marker = proxy_marker_path()) (void)core::replace_file(*marker, url, 0600);
  return json{{"method", "direct"}, {"success", true}};
}

std::optional<std::string> environment_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  // Text that changes when sanitized was not valid UTF-8, and is treated like an unset variable.
  if (core::url::detail::utf8_sanitize(text) != text) return std::nullopt;
  return text;
}

// "404 Not Found": the status and, for the usual ones, its reason phrase.
std::string status_text(unsigned status) {
  static constexpr std::pair<unsigned, std::string_view> kReasons[] = {
      {400, "Bad Request"},     {401, "Unauthorized"},         {403, "Forbidden"},
      {404, "Not Found"},       {405, "Method Not Allowed"},   {408, "Request Timeout"},
      {410, "Gone"},            {429, "Too Many Requests"},    {500, "Internal Server Error"},
      {502, "Bad Gateway"},     {503, "Service Unavailable"},  {504, "Gateway Timeout"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"},   {302, "Found"},
      {304, "Not Modified"},    {307, "Temporary Redirect"},   {308, "Permanent Redirect"},
  };
  for (const auto& [code, reason] : kReasons)
    if (code == status) return fmt::format("{} {}", status, reason);
  // A status outside the table is given as its number alone, so 418 becomes "418".
  return std::to_string(status);
}

// The client and the URL are taken by value so that they live in the coroutine's frame across each
// suspension.
core::Task<std::expected<std::string, std::string>> download(net::Client client, std::string url) {
  auto response = co_await client.send(net::Request::get(url));
  if (!response) co_return std::unexpected(fmt::format("Request failed: {}", response.error().text()));
  // A redirect status that gets this far is a failure too, since only 200 to 299 pass.
  if (response->status() < 200 || response->status() > 299) {
    co_return std::unexpected(fmt::format("Download failed with status: {}", status_text(response->status())));
  }
  auto body = co_await response->text();
  if (!body) co_return std::unexpected(fmt::format("Failed to read response bytes: {}", body.error().text()));
  co_return std::move(*body);
}

}  // namespace

// USERPROFILE wins over HOME. With neither there is no marker, and the callers skip that step
// without an error.
std::optional<fs::path> proxy_marker_path() {
  auto home = environment_text("USERPROFILE");
  if (!home) home = environment_text("HOME");
  if (!home) return std::nullopt;
  return fs::path(*home) / "melvra" / ".proxy_active";
}

bool is_share_url(std::string_view url) { return share_scheme(url) != nullptr; }

json validate_proxy_url(const std::optional<std::string>& url) {
  if (!url || url->empty()) return {{"reason", "empty"}, {"valid", false}};
  if (const auto* scheme = share_scheme(*url)) {
    // The config is built in full and thrown away, so a link is judged by the same builder that a
    // start uses.
    auto built = scheme->build(*url);
    if (!built) return {{"reason", built.error()}, {"valid", false}};
    return {{"type", std::string(scheme->type)}, {"valid", true}};
  }
  const auto parsed = core::url::parse_or_error(*url);
  if (!parsed) return {{"reason", fmt::format("Invalid URL: {}", parsed.error())}, {"valid", false}};
  for (const auto direct : kDirectSchemes)
    if (parsed->scheme() == direct) return {{"type", std::string(direct)}, {"valid", true}};
  return {{"reason", fmt::format("Unsupported proxy scheme: {}", parsed->scheme())}, {"valid", false}};
}

// The start lock is held to the end, through a possible download. stop() takes only the slot lock,
// so it can be called from here, and another thread can still stop or ask for the status
// meanwhile.
std::expected<json, std::string> ProxyTunnel::start(const TunnelPlace& place, const std::optional<std::string>& url) {
  core::MutexLock whole_start(start_mutex_);
  // Every start ends the tunnel and the marker first, whatever follows.
  stop(place);
  // The checks come after the stop, so a missing URL or a bad share link returns an error with the
  // old tunnel already ended.
  if (!url) return std::unexpected(std::string("Proxy URL not provided"));
  if (url->empty()) return std::unexpected(std::string("Proxy URL is empty"));
  const auto* scheme = share_scheme(*url);
  if (scheme == nullptr) return start_direct(*url);
  auto config = scheme->build(*url);
  if (!config) return std::unexpected(std::move(config.error()));
  return start_tunnel(place, *config);
}

std::expected<json, std::string> ProxyTunnel::start_tunnel(const TunnelPlace& place, const json& config) {
  if (!place.data_dir) return std::unexpected(place.data_dir.error());
  std::error_code no_folder;
  // The path is passed to another process, and an absolute one does not depend on the working
  // directory.
  const fs::path config_path = fs::absolute(*place.data_dir / kTunnelConfigFile, no_folder);
  if (no_folder) return std::unexpected(fmt::format("Failed to write sing-box config: {}", no_folder.message()));
  if (auto written = core::replace_file(config_path, serialize_tunnel_config(config), 0600); !written) {
    return std::unexpected(fmt::format("Failed to write sing-box config: {}", written.error()));
  }

  // Done before the slot lock is taken, because fetching and unpacking the tool may take long.
  auto tool = ready_tunnel_tool(*place.data_dir, place.executable_dir, place.archive, place.fetch);
  if (!tool) return std::unexpected(std::move(tool.error()));
  MELVRA_INFO(kTunnelLogTarget, log::tag::net, "Starting sing-box tunnel using: {}", tool->string());
  // Success here means that the process was started, not that it already accepts connections.
  auto pid = platform::start_program({tool->string(), "run", "-c", config_path.string()});
  if (!pid) return std::unexpected(fmt::format("Failed to start sing-box. Error: {}", pid.error()));

  {
    // The slot, the pid file and the marker change under one lock, so a stop() on another thread
    // comes before or after all three. The tool path is kept with the pid because end_process()
    // compares it before it kills.
    core::MutexLock lock(slot_mutex_);
    slot_ = Child{*pid, *tool};
    (void)core::replace_file(*place.data_dir / kTunnelPidFile, fmt::format("{}\n", *pid), 0600);
    if (const auto marker = proxy_marker_path()) {
      std::error_code ignored;
      fs::create_directories(marker->parent_path(), ignored);
      (void)core::replace_file(*marker, kTunnelMarkerUrl, 0600);
    }
    MELVRA_INFO(kTunnelLogTarget, log::tag::net, "sing-box tunnel started on 127.0.0.1:10808");
  }
  // Called without the slot lock, since a listener that asks for running() or status() would
  // otherwise wait for itself.
  notify_listener();
  return json{{"method", "tunnel"}, {"success", true}};
}

// Answers success even when nothing was running. The listener hears of it only when a tunnel was
// found, so a restart notifies twice: for the old tunnel and for the new one.
json ProxyTunnel::stop(const TunnelPlace& place) {
  bool ended = false;
  {
    core::MutexLock lock(slot_mutex_);
    if (auto child = std::exchange(slot_, std::nullopt)) {
      end_process(child->pid, child->tool);
      ended = true;
    }
    // The call stands on the left of the || so that it runs even when our own child was just
    // ended; otherwise the pid file would stay behind.
    ended = end_recorded_tunnel(place) || ended;
    MELVRA_INFO(kTunnelLogTarget, log::tag::net, "sing-box tunnel stopped");
    if (const auto marker = proxy_marker_path()) {
      std::error_code ignored;
      fs::remove(*marker, ignored);
    }
  }
  if (ended) notify_listener();
  return {{"success", true}};
}

// Notices a tunnel that exited by itself: the first call after that clears the slot and notifies
// the listener, and later calls return early without notifying.
json ProxyTunnel::status() {
  {
    core::MutexLock lock(slot_mutex_);
    if (!slot_) return stopped_status();
    if (!platform::child_ended(slot_->pid)) return {{"running", true}, {"status", "running"}};
    slot_.reset();
  }
  notify_listener();
  return stopped_status();
}

// Looks only at the slot, so a child that exited by itself still counts until status() or stop()
// clears it.
bool ProxyTunnel::running() const {
  core::MutexLock lock(slot_mutex_);
  return slot_.has_value();
}

void ProxyTunnel::set_listener(std::function<void()> listener) { listener_.set(std::move(listener)); }

void ProxyTunnel::notify_listener() const {
  // A copy, so that the listener runs without the lock held.
  if (const auto listener = listener_.get()) listener();
}

TunnelPlace tunnel_place(const fw::AppHandle& app) {
  // A failure to find the data folder is kept in the place and reported by start_tunnel(); a
  // direct proxy works without that folder.
  TunnelPlace place{core::app_data_dir([app] { return app.home_dir(); }), std::nullopt, tunnel_archive(), {}};
  if (auto executable = app.executable_path()) place.executable_dir = executable->parent_path();
  // Holds the runtime by reference, so the place must not outlive it. The call blocks until the
  // download ends and therefore belongs on a blocking thread, not on a task worker.
  place.fetch = [&runtime = app.runtime()](const std::string& url) -> std::expected<std::string, std::string> {
    net::ClientOptions options;
    options.timeout = kDownloadTimeout;
    auto client = net::Client::create(runtime, std::move(options));
    if (!client) return std::unexpected(fmt::format("Request failed: {}", client.error().text()));
    return runtime.block_on(download(std::move(*client), url));
  };
  return place;
}

std::shared_ptr<ProxyTunnel> app_proxy_tunnel(const fw::AppHandle& app) {
  auto tunnel = app.state<ProxyTunnel>();
  if (!tunnel) crash::panic("the proxy tunnel is not managed");
  return tunnel;
}

core::Task<fw::Result<fw::Reply>> proxy_control_command(fw::AppHandle app, fw::Invoke invoke) {
  auto args = core::args::required<ProxyArgs>(invoke.args_or_empty(), "args", kProxyControlCommand);
  if (!args) co_return std::unexpected(std::move(args.error()));
  // Validation needs no tunnel, so it is answered before the managed state is looked up.
  if (args->action == "validate") co_return fw::Reply(validate_proxy_url(args->url));
  auto tunnel = app_proxy_tunnel(app);
  if (args->action == "status") co_return fw::Reply(tunnel->status());
  // An unknown action is refused here, so the job has only two cases to tell apart.
  if (args->action != "start" && args->action != "stop") co_return std::unexpected(std::string("Unknown action"));

  // Both stop processes and wait for them; a start may also download and
  // unpack the tool. The blocking pool takes them.
  auto job = [tunnel = std::move(tunnel), place = tunnel_place(app),
              args = std::move(*args)]() -> std::expected<json, std::string> {
    if (args.action == "stop") return tunnel->stop(place);
    return tunnel->start(place, args.url);
  };
  auto done = co_await core::run_blocking(app.blocking(), std::move(job));
  // There are two layers of failure: the outer one means that the job itself did not finish, the
  // inner one carries the tunnel's own error text to the page unchanged.
  if (!done) co_return std::unexpected(fmt::format("sing-box install task failed: {}", done.error()));
  if (!*done) co_return std::unexpected(std::move(done->error()));
  co_return fw::Reply(std::move(**done));
}

}  // namespace melvra::integrations

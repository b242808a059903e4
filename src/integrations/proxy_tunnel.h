// The user's own proxy: a plain proxy URL is remembered for the next start of
// the program; a VLESS, Trojan or Shadowsocks share URL becomes a local SOCKS5
// proxy on 127.0.0.1:10808, run by the tunnel tool as our child.
//
// Which proxy the next start takes is the marker file <home>/melvra/
// .proxy_active (home from USERPROFILE, else HOME), mode 0600. Starting and
// stopping the tunnel never changes the proxy variables of this process; the
// clients that follow the user's proxy ask `user_proxy_route` (user_proxy.h)
// instead, and hear of every change through the listener.
//
// Safety: the tool is checked against its recorded digest before every start
// (tunnel_tool.h); only the child we started (or, after a restart of the
// program, the one named by the pid file) is ever stopped, and only while
// /proc says it runs that tool; a whole start holds one lock, so overlapping
// starts never leave a child outside the slot; the tool's standard streams go
// to /dev/null; share URLs, passwords and UUIDs never reach a log.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/cells.h"
#include "core/mutex.h"
#include "core/runtime.h"
#include "framework/api/app.h"
#include "integrations/tunnel_tool.h"

namespace melvra::integrations {

inline constexpr std::string_view kProxyControlCommand = "proxy_control";
// What the marker holds while the tunnel runs.
inline constexpr std::string_view kTunnelMarkerUrl = "socks5://127.0.0.1:10808";
inline constexpr std::string_view kTunnelConfigFile = "sing-box-config.json";
inline constexpr std::string_view kTunnelPidFile = "sing-box.pid";

// Where the tunnel's files are, and how the archive is fetched.
struct TunnelPlace {
  // The data folder, or the error text of the home lookup.
  std::expected<std::filesystem::path, std::string> data_dir;
  // The folder of the program's executable, when known.
  std::optional<std::filesystem::path> executable_dir;
  TunnelArchive archive;
  ArchiveFetch fetch;
};

// <home>/melvra/.proxy_active, home from USERPROFILE, else HOME; none when
// neither is set to valid UTF-8.
std::optional<std::filesystem::path> proxy_marker_path();

// Whether `url` begins with one of the share-URL schemes (case-sensitive).
bool is_share_url(std::string_view url);

// {"type": ..., "valid": true} or {"reason": ..., "valid": false}.
nlohmann::json validate_proxy_url(const std::optional<std::string>& url);

// The tunnel of one app: the child in its slot and who hears of its changes.
// The app owns one (managed state) and hands it to the `proxy_control`
// command and the start at the first configuration; a test makes its own.
// Starting, stopping and the status block (processes are ended and waited
// for, a start may download the tool): call them where blocking is allowed.
// Any thread. Destroyed with the app, it leaves a running tool as it is: the
// pid file names it to the next start, which ends it.
class ProxyTunnel {
 public:
  ProxyTunnel() = default;
  ProxyTunnel(const ProxyTunnel&) = delete;
  ProxyTunnel& operator=(const ProxyTunnel&) = delete;

  // Ends whatever runs, then starts the tunnel for a share URL or writes a
  // plain proxy URL into the marker.
  std::expected<nlohmann::json, std::string> start(const TunnelPlace& place, const std::optional<std::string>& url)
      MELVRA_EXCLUDES(start_mutex_, slot_mutex_);
  nlohmann::json stop(const TunnelPlace& place) MELVRA_EXCLUDES(slot_mutex_);
  nlohmann::json status() MELVRA_EXCLUDES(slot_mutex_);

  // True while the slot holds a child that has not been seen to end.
  bool running() const MELVRA_EXCLUDES(slot_mutex_);

  // Called (without locks held) whenever the tunnel starts or ends. One
  // listener; an empty function removes it.
  void set_listener(std::function<void()> listener);

 private:
  // The child in the slot and the tool it was started from.
  struct Child {
    pid_t pid = 0;
    std::filesystem::path tool;
  };
  // Runs the tool with `config`, the tunnel configuration of a share URL.
  std::expected<nlohmann::json, std::string> start_tunnel(const TunnelPlace& place, const nlohmann::json& config)
      MELVRA_EXCLUDES(slot_mutex_);
  void notify_listener() const;

  // Held by a whole start, from its stop to its marker, so that overlapping
  // starts never leave a child outside the slot.
  core::Mutex start_mutex_;
  mutable core::Mutex slot_mutex_;
  std::optional<Child> slot_ MELVRA_GUARDED_BY(slot_mutex_);
  core::MutexCell<std::function<void()>> listener_;
};

// The place of the running program: its data folder, its executable's
// folder, the build's archive and a download on the app's runtime.
TunnelPlace tunnel_place(const fw::AppHandle& app);

// The app's tunnel (managed state); a fatal error when the app has none.
std::shared_ptr<ProxyTunnel> app_proxy_tunnel(const fw::AppHandle& app);

// proxy_control {args: {action, url}}, on the app's ProxyTunnel.
core::Task<fw::Result<fw::Reply>> proxy_control_command(fw::AppHandle app, fw::Invoke invoke);

}  // namespace melvra::integrations

#include "integrations/discord.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <variant>

#include <openssl/rand.h>

#include "core/args.h"
#include "core/json_read.h"
#include "core/log.h"
#include "core/storage.h"
#include "platform/folders.h"

namespace melvra::integrations {

// ---- argument records -----------------------------------------------------

namespace {
struct DiscordInit {};
struct DiscordGetStatus {};
struct DiscordClearStatus {};
struct DiscordIsEnabled {};
struct DiscordToggle {
  bool enable = false;
};
using DiscordAction =
    std::variant<DiscordInit, DiscordGetStatus, DiscordActivity, DiscordClearStatus, DiscordIsEnabled, DiscordToggle>;
}  // namespace

// {"action":"update_status", ...}: every field optional, others ignored.
constexpr auto json_shape(core::json::tag<DiscordActivity>) {
  return core::json::record(
      "DiscordActivity", core::json::field("details", &DiscordActivity::details),
      core::json::field("state", &DiscordActivity::state), core::json::field("large_image", &DiscordActivity::large_image),
      core::json::field("large_text", &DiscordActivity::large_text),
      core::json::field("small_image", &DiscordActivity::small_image),
      core::json::field("start_time", &DiscordActivity::start_time),
      core::json::field("end_time", &DiscordActivity::end_time));
}

namespace {
constexpr auto json_shape(core::json::tag<DiscordInit>) { return core::json::record<DiscordInit>("DiscordInit"); }
constexpr auto json_shape(core::json::tag<DiscordGetStatus>) {
  return core::json::record<DiscordGetStatus>("DiscordGetStatus");
}
constexpr auto json_shape(core::json::tag<DiscordClearStatus>) {
  return core::json::record<DiscordClearStatus>("DiscordClearStatus");
}
constexpr auto json_shape(core::json::tag<DiscordIsEnabled>) {
  return core::json::record<DiscordIsEnabled>("DiscordIsEnabled");
}
constexpr auto json_shape(core::json::tag<DiscordToggle>) {
  return core::json::record("DiscordToggle", core::json::field("enable", &DiscordToggle::enable));
}
constexpr auto json_shape(core::json::tag<DiscordAction>) {
  using core::json::alternative;
  return core::json::tagged<DiscordAction>(
      "DiscordAction", "action", alternative<DiscordInit>("init"), alternative<DiscordGetStatus>("get_status"),
      alternative<DiscordActivity>("update_status"), alternative<DiscordClearStatus>("clear_status"),
      alternative<DiscordIsEnabled>("is_enabled"), alternative<DiscordToggle>("toggle"));
}
}  // namespace

namespace {

using fw::Json;
using Status = std::expected<void, std::string>;

constexpr std::string_view kTarget = "melvra_lib::integrations::discord";
constexpr std::string_view kDefaultLargeImage = "melvra";
constexpr auto kProbeInterval = std::chrono::seconds(10);
constexpr auto kResendPause = std::chrono::milliseconds(100);
// How long one read or write on the socket may take before the client gives
// up; a Discord that hangs must not hold a command for long.
constexpr int kIoTimeoutMs = 3000;
// A payload larger than this is not a frame of this protocol.
constexpr std::uint32_t kMaxPayload = 64 * 1024 * 1024;

void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}
std::uint32_t get_u32(const unsigned char* in) {
  return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
         static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

std::string new_nonce() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    static std::atomic<std::uint64_t> counter{0};
    return fmt::format("melvra-{}", counter.fetch_add(1));
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

std::string errno_text(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// Waits until the socket is readable or writable; false on time-out or error.
bool wait_ready(int fd, short events) {
  pollfd entry{fd, events, 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, kIoTimeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    if (!wait_ready(fd, POLLOUT)) return std::unexpected("timed out writing to Discord");
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(errno_text("write to Discord failed"));
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

Status read_exact(int fd, void* into, std::size_t size) {
  auto* out = static_cast<char*>(into);
  while (size > 0) {
    if (!wait_ready(fd, POLLIN)) return std::unexpected("timed out waiting for Discord");
    const ssize_t got = ::recv(fd, out, size, 0);
    if (got == 0) return std::unexpected("Discord closed the connection");
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(errno_text("read from Discord failed"));
    }
    out += got;
    size -= static_cast<std::size_t>(got);
  }
  return {};
}

// The text Discord gives with an error answer or a close frame.
std::string error_message(const Json& payload) {
  const Json* data = payload.contains("data") ? &payload["data"] : &payload;
  if (data->is_object()) {
    const auto message = data->find("message");
    const auto code = data->find("code");
    std::string text = message != data->end() && message->is_string() ? message->get<std::string>() : "unknown error";
    if (code != data->end() && code->is_number_integer()) text = fmt::format("{} ({})", text, code->get<std::int64_t>());
    return text;
  }
  return "unknown error";
}

int open_socket(const std::string& path) {
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) return -1;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  // A local stream socket connects at once or not at all.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string encode_discord_frame(DiscordOp op, std::string_view payload) {
  std::string out;
  out.reserve(8 + payload.size());
  put_u32(out, static_cast<std::uint32_t>(op));
  put_u32(out, static_cast<std::uint32_t>(payload.size()));
  out.append(payload);
  return out;
}

std::vector<std::string> discord_socket_candidates() {
  std::vector<std::string> dirs;
  const auto add = [&dirs](std::string dir) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(std::move(dir));
  };
  if (const auto runtime = platform::folders::session_runtime_folder()) add(runtime->string());
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') add(value);
  }
  if (std::find(dirs.begin(), dirs.end(), "/tmp") == dirs.end()) dirs.emplace_back("/tmp");
  std::vector<std::string> out;
  for (const auto& dir : dirs)
    for (int i = 0; i < 10; ++i) out.push_back(fmt::format("{}/discord-ipc-{}", dir, i));
  return out;
}

Json discord_activity_json(const DiscordActivity& activity) {
  Json out = Json::object();
  if (activity.details) out["details"] = *activity.details;
  if (activity.state) out["state"] = *activity.state;
  Json assets = Json::object();
  assets["large_image"] = activity.large_image.value_or(std::string(kDefaultLargeImage));
  if (activity.large_text) assets["large_text"] = *activity.large_text;
  if (activity.small_image) assets["small_image"] = *activity.small_image;
  out["assets"] = std::move(assets);
  if (activity.start_time || activity.end_time) {
    Json timestamps = Json::object();
    if (activity.start_time) timestamps["start"] = *activity.start_time;
    if (activity.end_time) timestamps["end"] = *activity.end_time;
    out["timestamps"] = std::move(timestamps);
  }
  return out;
}

// ---- the client -------------------------------------------------------------

DiscordIpcClient::DiscordIpcClient(std::string app_id) : app_id_(std::move(app_id)) {}
DiscordIpcClient::~DiscordIpcClient() { close(); }

void DiscordIpcClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status DiscordIpcClient::write_frame(DiscordOp op, const std::string& payload) {
  auto written = write_all(fd_, encode_discord_frame(op, payload));
  if (!written) close();
  return written;
}

std::expected<std::pair<DiscordOp, Json>, std::string> DiscordIpcClient::read_frame() {
  unsigned char header[8];
  if (auto got = read_exact(fd_, header, sizeof header); !got) {
    close();
    return std::unexpected(std::move(got.error()));
  }
  const std::uint32_t op = get_u32(header);
  const std::uint32_t length = get_u32(header + 4);
  if (op > static_cast<std::uint32_t>(DiscordOp::pong) || length > kMaxPayload) {
    close();
    return std::unexpected("malformed frame from Discord");
  }
  std::string payload(length, '\0');
  if (auto got = read_exact(fd_, payload.data(), length); !got) {
    close();
    return std::unexpected(std::move(got.error()));
  }
  Json parsed = Json::parse(payload, nullptr, false);
  if (parsed.is_discarded()) {
    close();
    return std::unexpected("malformed frame from Discord");
  }
  return std::pair{static_cast<DiscordOp>(op), std::move(parsed)};
}

Status DiscordIpcClient::connect() {
  close();
  if (app_id_.empty()) return std::unexpected("no Discord application id");
  for (const auto& path : discord_socket_candidates()) {
    fd_ = open_socket(path);
    if (fd_ >= 0) break;
  }
  if (fd_ < 0) return std::unexpected("Discord is not running");

  const Json handshake{{"v", 1}, {"client_id", app_id_}};
  if (auto sent = write_frame(DiscordOp::handshake, handshake.dump()); !sent) return sent;
  for (;;) {
    auto message = next_message("Discord refused the connection: ");
    if (!message) return std::unexpected(std::move(message.error()));
    if (message->value("evt", Json()) == "READY") return {};
    if (message->value("evt", Json()) == "ERROR") {
      close();
      return std::unexpected("Discord refused the connection: " + error_message(*message));
    }
  }
}

std::expected<Json, std::string> DiscordIpcClient::next_message(std::string_view closed_text) {
  for (;;) {
    auto frame = read_frame();
    if (!frame) return std::unexpected(std::move(frame.error()));
    auto& [op, payload] = *frame;
    if (op == DiscordOp::ping) {
      if (auto sent = write_frame(DiscordOp::pong, payload.dump()); !sent) return std::unexpected(std::move(sent.error()));
      continue;
    }
    if (op == DiscordOp::close) {
      close();
      return std::unexpected(std::string(closed_text) + error_message(payload));
    }
    if (op == DiscordOp::frame) return std::move(payload);
  }
}

Status DiscordIpcClient::reconnect() { return connect(); }

Status DiscordIpcClient::send_activity(const Json* activity) {
  if (fd_ < 0) return std::unexpected("not connected to Discord");
  const std::string nonce = new_nonce();
  Json args{{"pid", static_cast<std::int64_t>(::getpid())}};
  if (activity != nullptr) args["activity"] = *activity;
  const Json command{{"cmd", "SET_ACTIVITY"}, {"args", std::move(args)}, {"nonce", nonce}};
  if (auto sent = write_frame(DiscordOp::frame, command.dump()); !sent) return sent;
  for (;;) {
    auto message = next_message("Discord closed the connection: ");
    if (!message) return std::unexpected(std::move(message.error()));
    // Other dispatches may come in between; only our answer counts.
    if (message->value("nonce", Json()) != nonce) continue;
    if (message->value("evt", Json()) == "ERROR") return std::unexpected(error_message(*message));
    return {};
  }
}

Status DiscordIpcClient::set_activity(const Json& activity) { return send_activity(&activity); }
Status DiscordIpcClient::clear_activity() { return send_activity(nullptr); }

// ---- application id ---------------------------------------------------------

namespace {
struct AppIdSource {
  std::mutex mutex;
  std::function<std::string()> source;
};
AppIdSource& app_id_source() {
  static AppIdSource cell;
  return cell;
}
}  // namespace

void set_discord_app_id_source(std::function<std::string()> source) {
  std::lock_guard lock(app_id_source().mutex);
  app_id_source().source = std::move(source);
}

std::string discord_app_id() {
  std::function<std::string()> source;
  {
    std::lock_guard lock(app_id_source().mutex);
    source = app_id_source().source;
  }
  return source ? source() : std::string();
}

std::string take_native_text(char* text, void (*release)(char*)) {
  if (text == nullptr) return {};
  std::string out = core::utf8_lossy(text);
  if (release != nullptr) release(text);
  return out;
}

// ---- process-wide state -----------------------------------------------------

namespace {

struct ActiveCell {
  std::shared_mutex lock;
  bool value = false;
};
struct ClientCell {
  std::mutex lock;
  std::unique_ptr<DiscordIpcClient> client;
};
struct AttemptCell {
  std::mutex lock;
  std::optional<std::chrono::steady_clock::time_point> last;
};

ActiveCell& discord_active() {
  static ActiveCell cell;
  return cell;
}
ClientCell& discord_client() {
  static ClientCell cell;
  return cell;
}
AttemptCell& discord_last_attempt() {
  static AttemptCell cell;
  return cell;
}

// Sets the active flag unless someone holds its lock right now.
void try_set_active(bool value) {
  std::unique_lock lock(discord_active().lock, std::try_to_lock);
  if (lock.owns_lock()) discord_active().value = value;
}

const char* bool_text(bool value) { return value ? "true" : "false"; }

}  // namespace

bool probe_discord() {
  {
    std::unique_lock lock(discord_client().lock, std::try_to_lock);
    if (lock.owns_lock() && discord_client().client) return true;
  }
  {
    std::unique_lock lock(discord_last_attempt().lock, std::try_to_lock);
    if (lock.owns_lock()) {
      const auto now = std::chrono::steady_clock::now();
      auto& last = discord_last_attempt().last;
      if (last && now - *last < kProbeInterval) return false;
      last = now;
    }
  }
  auto fresh = std::make_shared<DiscordIpcClient>(discord_app_id());
  std::packaged_task<bool()> attempt([fresh] {
    const bool ok = fresh->connect().has_value();
    fresh->close();
    return ok;
  });
  auto answer = attempt.get_future();
  std::thread worker(std::move(attempt));
  worker.join();
  try {
    return answer.get();
  } catch (...) {
    return false;
  }
}

void disconnect_discord() {
  {
    std::unique_lock lock(discord_client().lock, std::try_to_lock);
    if (lock.owns_lock() && discord_client().client) {
      (void)discord_client().client->clear_activity();
      discord_client().client->close();
      discord_client().client.reset();
    }
  }
  try_set_active(false);
}

bool connect_discord() {
  MELVRA_INFO(kTarget, log::tag::srv, "init, app_id_override={}", "None");
  if (!discord_enabled().load()) return false;
  if (!probe_discord()) {
    std::unique_lock lock(discord_active().lock);
    discord_active().value = false;
    return false;
  }
  disconnect_discord();
  auto client = std::make_unique<DiscordIpcClient>(discord_app_id());
  if (!client->connect()) {
    try_set_active(false);
    return false;
  }
  std::unique_lock lock(discord_client().lock, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  discord_client().client = std::move(client);
  try_set_active(true);
  return true;
}

bool init_discord() {
  MELVRA_INFO(kTarget, log::tag::srv, "manual discord RPC initialization");
  return connect_discord();
}

void discord_set_activity(const DiscordActivity& activity) {
  bool active = false;
  {
    std::shared_lock lock(discord_active().lock, std::try_to_lock);
    if (!lock.owns_lock()) return;
    active = discord_active().value;
  }
  if (!active && !connect_discord()) return;
  const Json shown = discord_activity_json(activity);
  std::lock_guard lock(discord_client().lock);
  auto& client = discord_client().client;
  if (!client) return;
  auto sent = client->set_activity(shown);
  if (sent) return;
  MELVRA_ERROR(kTarget, log::tag::srv, "failed to set activity: {}", sent.error());
  if (!client->reconnect()) return;
  std::this_thread::sleep_for(kResendPause);
  (void)client->set_activity(shown);
}

void clear_discord_activity() {
  {
    std::shared_lock lock(discord_active().lock, std::try_to_lock);
    if (!lock.owns_lock() || !discord_active().value) return;
  }
  std::lock_guard lock(discord_client().lock);
  if (discord_client().client) (void)discord_client().client->clear_activity();
}

bool is_discord_active() {
  std::shared_lock lock(discord_active().lock);
  return discord_active().value;
}

std::string discord_status_text() {
  const bool enabled = is_discord_active();
  bool has_client = false;
  {
    std::unique_lock lock(discord_client().lock, std::try_to_lock);
    has_client = lock.owns_lock() && discord_client().client != nullptr;
  }
  const bool running = probe_discord();
  return fmt::format("Discord RPC Status: enabled={}, has_client={}, discord_running={}", bool_text(enabled),
                     bool_text(has_client), bool_text(running));
}

bool toggle_discord(bool enable) {
  MELVRA_INFO(kTarget, log::tag::srv, "toggle request: {}", bool_text(enable));
  if (enable) return connect_discord();
  disconnect_discord();
  return false;
}

void reset_discord_for_tests() {
  disconnect_discord();
  std::lock_guard lock(discord_last_attempt().lock);
  discord_last_attempt().last.reset();
}

// ---- the command ------------------------------------------------------------

namespace {

struct Run {
  Json operator()(const DiscordInit&) const { return Json{{"enabled", init_discord()}}; }
  Json operator()(const DiscordGetStatus&) const { return Json{{"status", discord_status_text()}}; }
  Json operator()(const DiscordActivity& activity) const {
    discord_set_activity(activity);
    return Json{{"success", true}};
  }
  Json operator()(const DiscordClearStatus&) const {
    clear_discord_activity();
    return Json{{"success", true}};
  }
  Json operator()(const DiscordIsEnabled&) const { return Json{{"enabled", is_discord_active()}}; }
  Json operator()(const DiscordToggle& toggle) const { return Json{{"enabled", toggle_discord(toggle.enable)}}; }
};

}  // namespace

core::Task<fw::Result<fw::Reply>> discord_command(fw::AppHandle app, fw::Invoke invoke) {
  auto action = core::args::required<DiscordAction>(invoke.args_or_empty(), "action", kDiscordCommand);
  if (!action) co_return std::unexpected(std::move(action.error()));
  // Every operation may wait on the socket, a probe thread or a pause: the
  // blocking pool takes it so that no task worker is held up.
  auto job = [chosen = std::move(*action)] { return std::visit(Run{}, chosen); };
  auto running = core::run_blocking(app.blocking(), std::move(job));
  auto done = co_await std::move(running);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return fw::Reply(std::move(*done));
}

}  // namespace melvra::integrations

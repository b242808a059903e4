#include "integrations/discord_ipc.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "platform/folders.h"

namespace melvra::integrations {

namespace {

using Json = nlohmann::json;
using Status = std::expected<void, std::string>;
using platform::local_socket::IoError;

// How long one exchange (a handshake, a command and its answer) may take in
// all, however the other side paces its frames: a Discord that hangs, or
// keeps sending frames that are not our answer, must not hold a command.
constexpr auto kExchangeLimit = std::chrono::seconds(3);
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

std::string past_deadline() { return fmt::format("Discord did not answer within {} s", kExchangeLimit.count()); }

// The transport's reasons in the words of this client's log lines.
std::string write_error(const IoError& error) {
  if (error.kind == IoError::Kind::timed_out) return past_deadline();
  return fmt::format("write to Discord failed: {}", error.detail);
}

std::string read_error(const IoError& error) {
  switch (error.kind) {
    case IoError::Kind::timed_out: return past_deadline();
    case IoError::Kind::closed: return "Discord closed the connection";
    case IoError::Kind::failed: break;
  }
  return fmt::format("read from Discord failed: {}", error.detail);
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
  if (const auto runtime = platform::folders::session_runtime_folder()) {
    add(runtime->string());
    // Sandboxed Discord clients put their socket in a folder of their own.
    for (const char* sandbox : {"app/com.discordapp.Discord", "snap.discord"}) add((*runtime / sandbox).string());
  }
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

DiscordIpcClient::DiscordIpcClient(std::string app_id) : app_id_(std::move(app_id)) {}
DiscordIpcClient::~DiscordIpcClient() { close(); }

void DiscordIpcClient::close() { stream_.close(); }

Status DiscordIpcClient::write_frame(DiscordOp op, const std::string& payload) {
  auto written = stream_.write_all(encode_discord_frame(op, payload));
  if (written) return {};
  close();
  return std::unexpected(write_error(written.error()));
}

std::expected<std::pair<DiscordOp, Json>, std::string> DiscordIpcClient::read_frame() {
  char header[8];
  if (auto got = stream_.read_exact(header); !got) {
    close();
    return std::unexpected(read_error(got.error()));
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(header);
  const std::uint32_t op = get_u32(bytes);
  const std::uint32_t length = get_u32(bytes + 4);
  if (op > static_cast<std::uint32_t>(DiscordOp::pong) || length > kMaxPayload) {
    close();
    return std::unexpected("malformed frame from Discord");
  }
  std::string payload(length, '\0');
  if (auto got = stream_.read_exact(payload); !got) {
    close();
    return std::unexpected(read_error(got.error()));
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
  // A socket that opens but fails the handshake (a stale client, another
  // program's socket) does not end the search; the last such failure is the
  // answer when no socket greets us.
  std::optional<std::string> refused;
  const std::uint32_t own_uid = ::getuid();
  for (const auto& path : discord_socket_candidates()) {
    // Only this user's Discord hears what the user plays: another user may
    // have made the socket in a shared folder such as /tmp. The file's owner
    // is checked first, the listening process's user once connected (the
    // file may have been handed over, or swapped in between).
    if (platform::local_socket::socket_file_owner(path) != own_uid) continue;
    // A local socket connects at once or not at all.
    auto opened = platform::local_socket::connect(path, kExchangeLimit);
    if (!opened || opened->peer_uid() != own_uid) continue;
    stream_ = std::move(*opened);
    stream_.set_deadline(std::chrono::steady_clock::now() + kExchangeLimit);
    auto greeted = handshake();
    if (greeted) return greeted;
    close();
    refused = std::move(greeted.error());
  }
  return std::unexpected(refused.value_or("Discord is not running"));
}

Status DiscordIpcClient::handshake() {
  const Json greeting{{"v", 1}, {"client_id", app_id_}};
  if (auto sent = write_frame(DiscordOp::handshake, greeting.dump()); !sent) return sent;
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
  if (!stream_.is_open()) return std::unexpected("not connected to Discord");
  const std::string nonce = new_nonce();
  Json args{{"pid", static_cast<std::int64_t>(::getpid())}};
  if (activity != nullptr) args["activity"] = *activity;
  const Json command{{"cmd", "SET_ACTIVITY"}, {"args", std::move(args)}, {"nonce", nonce}};
  stream_.set_deadline(std::chrono::steady_clock::now() + kExchangeLimit);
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

}  // namespace melvra::integrations

#include "modules/deeplinks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "core/fd.h"
#include "core/log.h"
#include "core/storage.h"
#include "core/url/url.h"

namespace melvra::modules {

namespace {

constexpr std::string_view kTarget = "melvra_lib::modules::deeplinks";
constexpr std::string_view kScheme = "melvra";
constexpr std::string_view kSchemePrefix = "melvra://";

// How the identifier in the log line is taken from the rest of the link.
enum class IdentifierRule { after_first_slash, whole_url, strip_prefixes };

struct LinkKind {
  std::vector<std::string_view> prefixes;
  std::string_view event;
  std::string_view log_line;  // one "{}" for the identifier
  std::string_view emit_failure;
  IdentifierRule rule;
};

// First match wins, so "a/" (album) is tested before the artist row and the
// order of the rows matters.
const std::vector<LinkKind>& link_kinds() {
  static const std::vector<LinkKind> kinds = {
      {{"track/", "t/"}, "deep-link:track", "track deep link: {}", "Не удалось отправить событие: {}",
       IdentifierRule::after_first_slash},
      {{"playlist/", "p/"}, "deep-link:playlist", "playlist deep link: {}", "Не удалось отправить событие: {}",
       IdentifierRule::after_first_slash},
      {{"album/", "al/", "a/"}, "deep-link:album", "album deep link: {}", "Не удалось отправить событие album: {}",
       IdentifierRule::after_first_slash},
      {{"artist/", "ar/"}, "deep-link:artist", "artist deep link: {}", "Не удалось отправить событие artist: {}",
       IdentifierRule::after_first_slash},
      {{"oauth/"}, "deep-link:oauth", "oauth callback: {}", "Не удалось отправить событие OAuth: {}",
       IdentifierRule::whole_url},
      {{"room/", "join/", "r/", "j/"}, "deep-link:room", "room code: {}", "Не удалось отправить событие room: {}",
       IdentifierRule::strip_prefixes},
      {{"profile/", "user/", "pr/", "u/"}, "deep-link:profile", "profile deep link: {}",
       "Не удалось отправить событие profile: {}", IdentifierRule::strip_prefixes},
      {{"gift/", "g/"}, "deep-link:gift", "gift code: {}", "Не удалось отправить событие gift: {}",
       IdentifierRule::strip_prefixes},
      {{"preset/", "ps/"}, "deep-link:preset", "preset deep link: {}", "Не удалось отправить событие preset: {}",
       IdentifierRule::strip_prefixes},
      {{"share/", "s/"}, "deep-link:share", "share deep link: {}", "Не удалось отправить событие share: {}",
       IdentifierRule::strip_prefixes},
  };
  return kinds;
}

std::string remove_all(std::string text, std::string_view what) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
  return text;
}

// Whether the text begins with a URL scheme and its colon: a link, as
// opposed to a file path.
bool has_scheme(std::string_view text) {
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (text.empty() || !letter(text.front())) return false;
  for (const char c : text.substr(1)) {
    if (c == ':') return true;
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

// The error text with the link in it as logs show it.
std::string hiding_link(std::string text, const std::string& link) {
  if (link.empty()) return text;
  const std::string shown = loggable_link(link);
  for (auto at = text.find(link); at != std::string::npos; at = text.find(link, at + shown.size())) {
    text.replace(at, link.size(), shown);
  }
  return text;
}

// The text before its query and fragment, each shown as "?…" or "#…" as
// URLs in logs show them.
std::string hiding_query(std::string_view text) {
  const auto at = text.find_first_of("?#");
  if (at == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, at));
  if (text[at] == '?') out += "?\u2026";
  if (text.find('#', at) != std::string_view::npos) out += "#\u2026";
  return out;
}

std::string identifier_of(const LinkKind& kind, std::string_view rest, const std::string& url) {
  switch (kind.rule) {
    case IdentifierRule::after_first_slash: {
      const auto slash = rest.find('/');
      return slash == std::string_view::npos ? std::string() : hiding_query(rest.substr(slash + 1));
    }
    case IdentifierRule::whole_url:
      return core::url::for_log(url);
    case IdentifierRule::strip_prefixes:
      break;
  }
  // The prefixes are listed in stripping order; each goes as long as the
  // text still begins with it, so "room/room/XY" leaves "XY".
  for (const auto prefix : kind.prefixes) {
    while (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
  }
  return std::string(rest.substr(0, rest.find_first_of("?#")));
}

core::Task<std::optional<std::string>> read_on_pool(const fw::AppHandle& app, std::string path) {
  auto job = [path = std::move(path)] { return read_handed_file(path); };
  auto read = co_await core::run_blocking(app.blocking(), std::move(job));
  if (!read || !*read) co_return std::nullopt;
  co_return std::move(**read);
}

}  // namespace

std::string loggable_link(std::string_view text) {
  // What parses as a link is one, leading blanks and all, as the deep-link
  // step takes it.
  if (has_scheme(text) || core::url::parse(text)) return core::url::for_log(text);
  return std::string(text);
}

core::MutexCell<std::set<std::string>>& playlist_imports() {
  static core::MutexCell<std::set<std::string>> imports;
  return imports;
}

fw::Result<std::string> read_handed_file(const std::string& path) {
  // Non-blocking open: opening a named pipe must not wait for a writer.
  core::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file) return std::unexpected(core::os_text(errno));
  // The checks look at what was opened, not at the name again.
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(core::os_text(errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected("not a regular file");
  if (static_cast<std::uintmax_t>(info.st_size) > kMaxHandedFileBytes) {
    return std::unexpected(fmt::format("file is larger than {} bytes", kMaxHandedFileBytes));
  }
  std::string text;
  text.reserve(static_cast<std::size_t>(info.st_size));
  std::array<char, 64 * 1024> buffer{};
  for (;;) {
    const auto got = ::read(file.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(core::os_text(errno));
    }
    if (got == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(got));
    // A file that grows while it is read is held to the same cap.
    if (text.size() > kMaxHandedFileBytes) {
      return std::unexpected(fmt::format("file is larger than {} bytes", kMaxHandedFileBytes));
    }
  }
  if (!core::is_valid_utf8(text)) return std::unexpected("stream did not contain valid UTF-8");
  return text;
}

fw::Result<> handle_deep_link(const std::string& url, const fw::AppHandle& app) {
  const auto separator = url.find("://");
  const std::string_view scheme = std::string_view(url).substr(0, separator);
  if (scheme != kScheme) return std::unexpected(fmt::format("Неподдерживаемый формат URL: {}", url));

  // Every copy of the scheme text goes, wherever it stands: a share link
  // may carry another link inside.
  const std::string rest = remove_all(url, kSchemePrefix);
  for (const auto& kind : link_kinds()) {
    bool matched = false;
    for (const auto prefix : kind.prefixes) matched = matched || rest.starts_with(prefix);
    if (!matched) continue;
    if (log::enabled(log::Level::info, kTarget)) {
      const auto identifier = identifier_of(kind, rest, url);
      MELVRA_INFO(kTarget, log::tag::net, fmt::runtime(kind.log_line), identifier);
    }
    auto emitted = app.emit(std::string(kind.event), url);
    if (!emitted) return std::unexpected(fmt::format(fmt::runtime(kind.emit_failure), emitted.error()));
    return {};
  }
  MELVRA_ERROR(kTarget, log::tag::net, "invalid deep link format: {}", loggable_link(url));
  return std::unexpected(fmt::format("Неподдерживаемый deep link: {}", url));
}

void on_open_url(const fw::AppHandle& app, const fw::Event& event) {
  fw::Json payload = event.payload;
  // The plugin sends the list itself; a list serialised as text is read too.
  if (payload.is_string()) payload = fw::Json::parse(payload.get<std::string>(), nullptr, false);
  if (!payload.is_array()) return;
  // All or nothing: one element that is not a URL drops the whole event.
  std::vector<core::url::Url> urls;
  for (const auto& entry : payload) {
    if (!entry.is_string()) return;
    auto parsed = core::url::parse(entry.get<std::string>());
    if (!parsed) return;
    urls.push_back(std::move(*parsed));
  }
  for (const auto& url : urls) {
    if (url.scheme() != kScheme) continue;
    // The parsed form: its scheme is lower case, so MELVRA:// is accepted here.
    const std::string& link = url.href();
    if (auto handled = handle_deep_link(link, app); !handled) {
      MELVRA_ERROR(kTarget, log::tag::net, "deep link processing error: {}", hiding_link(handled.error(), link));
    }
  }
}

core::Task<void> deliver_playlist_file(fw::AppHandle app, std::string path) {
  auto text = co_await read_on_pool(app, path);
  if (text) {
    (void)app.emit("deep-link:playlist", *text);
    co_await core::sleep_for(std::chrono::seconds(2));
  }
  playlist_imports().with([&](std::set<std::string>& imports) { imports.erase(path); });
}

core::Task<void> emit_deferred_startup_files(fw::AppHandle app, std::vector<std::string> presets,
                                             std::vector<std::string> playlists) {
  co_await core::sleep_for(std::chrono::seconds(1));
  if (!app.window("main")) co_return;
  for (const auto& preset : presets) {
    (void)app.emit("file:preset", preset);
    MELVRA_INFO(kTarget, log::tag::io, "deferred preset event sent to window");
  }
  for (const auto& playlist : playlists) {
    auto text = co_await read_on_pool(app, playlist);
    if (!text) continue;
    (void)app.emit("deep-link:playlist", *text);
    MELVRA_INFO(kTarget, log::tag::io, "playlist imported on startup");
  }
}

}  // namespace melvra::modules

#include "stream/playlist.h"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

#include "core/storage.h"
#include "core/url/encoding.h"
#include "core/url/url.h"

namespace melvra::stream {

namespace {

// The UTF-8 forms of Unicode's White_Space characters: a playlist written by
// an editor may pad a URI with a no-break or ideographic space as well.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

// Bytes that can begin, and bytes that can end, one of those sequences: the
// only ones worth comparing against the list.
struct SpaceBytes {
  std::array<bool, 256> first{};
  std::array<bool, 256> last{};
  constexpr SpaceBytes() {
    for (const auto space : kWhiteSpace) {
      first[static_cast<unsigned char>(space.front())] = true;
      last[static_cast<unsigned char>(space.back())] = true;
    }
  }
};
constexpr SpaceBytes kSpaceBytes;

std::string_view trim_white_space(std::string_view text) {
  const auto space_at_front = [](std::string_view rest) -> std::size_t {
    if (!kSpaceBytes.first[static_cast<unsigned char>(rest.front())]) return 0;
    for (const auto space : kWhiteSpace)
      if (rest.starts_with(space)) return space.size();
    return 0;
  };
  const auto space_at_back = [](std::string_view rest) -> std::size_t {
    if (!kSpaceBytes.last[static_cast<unsigned char>(rest.back())]) return 0;
    for (const auto space : kWhiteSpace)
      if (rest.ends_with(space)) return space.size();
    return 0;
  };
  while (!text.empty()) {
    const std::size_t size = space_at_front(text);
    if (size == 0) break;
    text.remove_prefix(size);
  }
  while (!text.empty()) {
    const std::size_t size = space_at_back(text);
    if (size == 0) break;
    text.remove_suffix(size);
  }
  return text;
}

bool is_unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

class Rewriter {
 public:
  Rewriter(std::string_view target, std::uint16_t port)
      : base_(core::url::parse(target)), prefix_(fmt::format("http://127.0.0.1:{}/stream?url=", port)) {
    // Against an http(s) base, a plain file name resolves to the base's
    // folder followed by the name as written: the folder is worked out and
    // encoded once.
    if (base_ && (base_->scheme() == "http" || base_->scheme() == "https")) {
      const std::string href = base_->href();
      const std::string_view before_query = std::string_view(href).substr(0, href.find_first_of("?#"));
      const auto slash = before_query.rfind('/');
      if (slash != std::string_view::npos && slash > before_query.find("://") + 2)
        encoded_folder_ = encode_url_component(before_query.substr(0, slash + 1));
    }
  }

  // Appends the proxy URL that fetches `reference`.
  void append_proxied(std::string& out, std::string_view reference) const {
    out += prefix_;
    if (encoded_folder_ && is_plain_name(reference)) {
      // Unreserved bytes only: the name is its own encoding.
      out += *encoded_folder_;
      out += reference;
      return;
    }
    out += encode_url_component(absolute(reference));
  }

 private:
  // A single path segment of unreserved bytes that is not "." or "..": the
  // URL parser would neither change nor encode any of it.
  static bool is_plain_name(std::string_view reference) {
    if (reference.empty() || reference == "." || reference == "..") return false;
    return std::all_of(reference.begin(), reference.end(), is_unreserved);
  }

  // Relative references resolve against the URL the page asked for; an
  // absolute http(s) reference, or one that cannot be resolved, is passed on
  // as written and meets the proxy's own checks when it is requested.
  std::string absolute(std::string_view reference) const {
    if (reference.starts_with("http://") || reference.starts_with("https://") || !base_) {
      return std::string(reference);
    }
    const auto resolved = core::url::parse(reference, &*base_);
    return resolved ? resolved->href() : std::string(reference);
  }

  std::optional<core::url::Url> base_;
  std::string prefix_;
  std::optional<std::string> encoded_folder_;
};

void rewrite_line(std::string& out, std::string_view line, const Rewriter& rewriter) {
  const std::string_view trimmed = trim_white_space(line);
  if (trimmed.empty()) {
    out += line;
    return;
  }
  if (!trimmed.starts_with('#')) {
    rewriter.append_proxied(out, trimmed);
    return;
  }

  // A tag: only its first quoted URI attribute names a resource (a key, an
  // initialisation section, a rendition or an I-frame playlist).
  constexpr std::string_view kAttribute = "URI=\"";
  const auto attribute = line.find(kAttribute);
  const auto value_start = attribute == std::string_view::npos ? attribute : attribute + kAttribute.size();
  const auto value_end = attribute == std::string_view::npos ? attribute : line.find('"', value_start);
  if (value_end == std::string_view::npos) {
    out += line;
    return;
  }
  out += line.substr(0, value_start);
  rewriter.append_proxied(out, line.substr(value_start, value_end - value_start));
  out += line.substr(value_end);
}

}  // namespace

std::string encode_url_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                            byte == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

std::string rewrite_playlist(std::string_view body, std::string_view target, std::uint16_t port) {
  // Invalid sequences become U+FFFD the way a browser decodes them: one per
  // broken sequence, not one per byte. Valid text is used as it is.
  std::string sanitized;
  std::string_view text = body;
  if (!core::is_valid_utf8(body)) {
    sanitized = core::url::detail::utf8_sanitize(body);
    text = sanitized;
  }
  const Rewriter rewriter(target, port);

  // One pass: lines end at "\n", with one "\r" before it dropped (a last
  // line without "\n" keeps its "\r"); a final "\n" does not open another,
  // empty line.
  std::string out;
  out.reserve(text.size() * 4);
  bool first = true;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!first) out += '\n';
    first = false;
    rewrite_line(out, line, rewriter);
  }
  return out;
}

}  // namespace melvra::stream

#include "stream/playlist.h"

#include <array>
#include <optional>
#include <vector>

#include <fmt/format.h>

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

std::string_view trim_white_space(std::string_view text) {
  bool changed = true;
  while (changed && !text.empty()) {
    changed = false;
    for (const auto space : kWhiteSpace) {
      if (text.starts_with(space)) {
        text.remove_prefix(space.size());
        changed = true;
        break;
      }
    }
  }
  changed = true;
  while (changed && !text.empty()) {
    changed = false;
    for (const auto space : kWhiteSpace) {
      if (text.ends_with(space)) {
        text.remove_suffix(space.size());
        changed = true;
        break;
      }
    }
  }
  return text;
}

// Lines end at "\n", with one "\r" before it dropped; a final "\n" does not
// open another, empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(end + 1);
  }
  return lines;
}

class Rewriter {
 public:
  Rewriter(std::string_view target, std::uint16_t port)
      : base_(core::url::parse(target)), prefix_(fmt::format("http://127.0.0.1:{}/stream?url=", port)) {}

  // The proxy URL that fetches `reference`.
  std::string proxied(std::string_view reference) const { return prefix_ + encode_url_component(absolute(reference)); }

 private:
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
};

std::string rewrite_line(std::string_view line, const Rewriter& rewriter) {
  const std::string_view trimmed = trim_white_space(line);
  if (trimmed.empty()) return std::string(line);
  if (!trimmed.starts_with('#')) return rewriter.proxied(trimmed);

  // A tag: only its first quoted URI attribute names a resource (a key, an
  // initialisation section, a rendition or an I-frame playlist).
  constexpr std::string_view kAttribute = "URI=\"";
  const auto attribute = line.find(kAttribute);
  if (attribute == std::string_view::npos) return std::string(line);
  const auto value_start = attribute + kAttribute.size();
  const auto value_end = line.find('"', value_start);
  if (value_end == std::string_view::npos) return std::string(line);

  std::string out(line.substr(0, value_start));
  out += rewriter.proxied(line.substr(value_start, value_end - value_start));
  out += line.substr(value_end);
  return out;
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
  // broken sequence, not one per byte.
  const std::string text = core::url::detail::utf8_sanitize(body);
  const Rewriter rewriter(target, port);

  std::string out;
  out.reserve(text.size() * 2);
  bool first = true;
  for (const auto line : split_lines(text)) {
    if (!first) out += '\n';
    first = false;
    out += rewrite_line(line, rewriter);
  }
  return out;
}

}  // namespace melvra::stream

/*
 * Turns a request path into a file to serve. resolve() normalises the path and tries candidates in
 * order through try_path(), which asks the provider for the bytes and, on a hit, derives the media
 * type from the candidate that matched rather than from the request. The first hit ends the
 * search, so an exact file wins over a page found by adding an extension.
 */
#include "framework/assets/resolver.h"

#include "core/url/url.h"

#include <array>
#include <optional>
#include <utility>

namespace melvra::fw::assets {

namespace {

constexpr std::string_view kNotFound = "asset not found: ";
constexpr std::string_view kIndex = "index.html";

struct TypeByExtension {
  std::string_view extension;
  std::string_view type;
};

// Every kind of file the front end ships, and a few it may ship later.
constexpr std::array kTypes{
    TypeByExtension{"html", "text/html"},
    TypeByExtension{"htm", "text/html"},
    TypeByExtension{"js", "text/javascript"},
    TypeByExtension{"mjs", "text/javascript"},
    TypeByExtension{"css", "text/css"},
    TypeByExtension{"json", "application/json"},
    TypeByExtension{"map", "application/json"},
    TypeByExtension{"wasm", "application/wasm"},
    TypeByExtension{"txt", "text/plain"},
    TypeByExtension{"svg", "image/svg+xml"},
    TypeByExtension{"ico", "image/vnd.microsoft.icon"},
    TypeByExtension{"png", "image/png"},
    TypeByExtension{"jpg", "image/jpeg"},
    TypeByExtension{"jpeg", "image/jpeg"},
    TypeByExtension{"gif", "image/gif"},
    TypeByExtension{"webp", "image/webp"},
    TypeByExtension{"woff2", "font/woff2"},
    TypeByExtension{"woff", "font/woff"},
    TypeByExtension{"ttf", "font/ttf"},
    TypeByExtension{"otf", "font/otf"},
    TypeByExtension{"mp3", "audio/mpeg"},
    TypeByExtension{"ogg", "audio/ogg"},
    TypeByExtension{"wav", "audio/wav"},
};

constexpr std::string_view kFallbackType = "application/octet-stream";

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Works on its own copy of the path, so the caller's stays usable for the next candidate and the
// error text. The type points into constants and remains valid after the path is moved.
std::optional<ResolvedAsset> try_path(const Assets& assets, std::string path) {
  auto bytes = assets.get(path);
  if (!bytes) return std::nullopt;
  const std::string_view type = content_type_for(path);
  if (!path.starts_with('/')) path.insert(0, 1, '/');
  return ResolvedAsset{std::move(path), std::move(*bytes), type};
}

}  // namespace

std::string_view content_type_for(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Searched in the last segment alone: the dot in "/v1.2/readme" is ignored and the fallback type
  // results, while "/app.min.js" gives "js".
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return kFallbackType;
  const std::string_view extension = name.substr(dot + 1);
  for (const auto& known : kTypes) {
    if (equals_ignoring_case(extension, known.extension)) return known.type;
  }
  return kFallbackType;
}

std::string percent_decode(std::string_view text) { return core::url::percent_decode(text); }

Result<ResolvedAsset> resolve(const Assets& assets, std::string_view request_path) {
  // Dropped before decoding, so an escaped slash at the end ("%2F") is not taken off. At most one
  // slash goes.
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string path = percent_decode(request_path);
  if (path.empty()) {
    path = kIndex;
  } else if (path.starts_with('/')) {
    path.erase(0, 1);
  }

  // A request for "/about/" has become "about" here and tries "about", "about.html",
  // "about/index.html" and finally "index.html".
  if (auto found = try_path(assets, path)) return std::move(*found);
  if (auto found = try_path(assets, path + ".html")) return std::move(*found);
  if (auto found = try_path(assets, path + "/index.html")) return std::move(*found);
  if (auto found = try_path(assets, std::string(kIndex))) return std::move(*found);
  return std::unexpected(std::string(kNotFound) + path);
}

}  // namespace melvra::fw::assets

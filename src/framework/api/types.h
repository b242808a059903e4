// Plain types shared by the whole framework surface.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace melvra::fw {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

template <typename T = void>
using Result = std::expected<T, std::string>;

// Where a page was loaded from. The engine reports it; what a page claims
// about itself is never trusted.
struct Origin {
  enum class Kind : std::uint8_t { app, remote };
  Kind kind = Kind::app;
  std::string url;  // the remote page's URL; empty for the app's own pages

  static Origin app() { return {}; }
  static Origin remote(std::string page_url) { return {Kind::remote, std::move(page_url)}; }
  bool is_app() const { return kind == Kind::app; }
  bool operator==(const Origin&) const = default;
};

// The origin of the app's own pages as a web origin.
inline constexpr std::string_view kAppOrigin = "melvra-app://localhost";

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

struct Position {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Position&) const = default;
};

// An RGBA image, row by row.
struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Bytes rgba;
};

}  // namespace melvra::fw

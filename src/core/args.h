// One named argument out of a command's arguments object, read with the JSON
// record readers. The error texts name the key and the command, as the page
// expects them.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_read.h"

namespace melvra::core::args {

// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid(std::string_view key, std::string_view command, std::string_view reason);
// The text for a required key that is absent; a null value is read as it is.
std::string missing(std::string_view key, std::string_view command);

// The value under `key`, or nullptr when `args` is not an object or lacks it.
const nlohmann::json* find(const nlohmann::json& args, std::string_view key);

template <typename T>
std::expected<T, std::string> required(const nlohmann::json& args, std::string_view key, std::string_view command) {
  const nlohmann::json* value = find(args, key);
  if (value == nullptr) return std::unexpected(missing(key, command));
  auto read = json::read<T>(*value);
  if (!read) return std::unexpected(invalid(key, command, read.error()));
  return std::move(*read);
}

// Missing or null is empty.
template <typename T>
std::expected<std::optional<T>, std::string> optional(const nlohmann::json& args, std::string_view key,
                                                      std::string_view command) {
  const nlohmann::json* value = find(args, key);
  if (value == nullptr || value->is_null()) return std::optional<T>{};
  auto read = json::read<T>(*value);
  if (!read) return std::unexpected(invalid(key, command, read.error()));
  return std::optional<T>{std::move(*read)};
}

}  // namespace melvra::core::args

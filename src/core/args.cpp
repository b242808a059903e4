/*
 * Looks up one key in a command's JSON arguments and words the errors that the header's readers
 * return.
 */
#include "core/args.h"

#include <fmt/format.h>

namespace melvra::core::args {

std::string invalid(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing(std::string_view key, std::string_view command) {
  return invalid(key, command, fmt::format("command {} missing required key {}", command, key));
}

// The pointer refers into `args` and is good only while that object lives unchanged. The type
// check comes first because get_ref throws on a mismatch.
const nlohmann::json* find(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  const auto& object = args.get_ref<const nlohmann::json::object_t&>();
  const auto entry = object.find(key);
  return entry == object.end() ? nullptr : &entry->second;
}

}  // namespace melvra::core::args

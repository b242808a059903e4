/*
 * Turns a start's arguments and working folder into one line of JSON and back without losing a
 * byte. Writing picks, for each text, a plain string or an object of base64; reading goes from the
 * JSON parser through the record reader to a HandedText for each text, which read_hand_over then
 * moves into a HandOver. Both directions must agree on the two forms.
 */
#include "framework/plugins/hand_over.h"

#include <nlohmann/json.hpp>

#include "core/codec.h"
#include "core/json_read.h"
#include "core/storage.h"

namespace melvra::fw::plugins {

namespace {

namespace json = core::json;
using Json = nlohmann::json;

// Shared by the writer and the reader, so the key cannot differ between them.
constexpr const char* kBytesField = "bytes";
constexpr std::string_view kExpectedText = "a string or {\"bytes\": base64}";

// One argument or folder name: its bytes, however they were carried.
struct HandedText {
  std::string bytes;
};

// The two bytes 0xFF 0x41 are not UTF-8 and become {"bytes":"/0E="}.
Json text_value(const std::string& text) {
  if (core::is_valid_utf8(text)) return text;
  return Json{{kBytesField, core::base64_encode(text)}};
}

struct Message {
  std::vector<HandedText> args;
  HandedText cwd;
};

constexpr auto json_shape(json::tag<Message>) {
  return json::record("HandOver", json::field("args", &Message::args), json::field("cwd", &Message::cwd));
}

}  // namespace
}  // namespace melvra::fw::plugins

namespace melvra::core::json {

template <>
struct Reader<fw::plugins::HandedText> {
  static Result<fw::plugins::HandedText> read(const nlohmann::json& value) {
    if (value.is_string()) return fw::plugins::HandedText{value.get<std::string>()};
    // Exactly one key: an object with something else beside the bytes is refused rather than
    // partly read.
    if (!value.is_object() || value.size() != 1 || !value.contains(fw::plugins::kBytesField)) {
      return std::unexpected(invalid_type(value, fw::plugins::kExpectedText));
    }
    const auto& encoded = value[fw::plugins::kBytesField];
    if (!encoded.is_string()) return std::unexpected(invalid_type(encoded, "a base64 string"));
    auto bytes = base64_decode(encoded.get_ref<const std::string&>());
    if (!bytes) return std::unexpected(invalid_value("a string that is not base64", "a base64 string"));
    return fw::plugins::HandedText{std::string(bytes->begin(), bytes->end())};
  }
};

}  // namespace melvra::core::json

namespace melvra::fw::plugins {

std::string write_hand_over(const HandOver& hand_over) {
  Json args = Json::array();
  for (const auto& arg : hand_over.args) args.push_back(text_value(arg));
  // Every text is valid UTF-8 by now, so the dump cannot throw.
  return Json{{"args", std::move(args)}, {"cwd", text_value(hand_over.cwd)}}.dump();
}

std::expected<HandOver, std::string> read_hand_over(std::string_view message) {
  // With exceptions off, bad input gives a discarded value instead of a throw; it must be tested
  // before the record reader sees it.
  const Json parsed = Json::parse(message, nullptr, false);
  if (parsed.is_discarded()) return std::unexpected(std::string("the message is not JSON"));
  auto read = json::read<Message>(parsed);
  if (!read) return std::unexpected(std::move(read.error()));
  HandOver out;
  out.args.reserve(read->args.size());
  for (auto& arg : read->args) out.args.push_back(std::move(arg.bytes));
  out.cwd = std::move(read->cwd.bytes);
  return out;
}

}  // namespace melvra::fw::plugins

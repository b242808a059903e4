// Text helpers shared by the URL parser and the host parser: UTF-8 decoding
// with replacement, the percent-encode sets and ASCII classes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace melvra::core::url::detail {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Decodes UTF-8 the way browsers do: every invalid sequence (stray continuation
// byte, overlong form, surrogate, truncated tail) becomes one U+FFFD, and the
// byte that broke a sequence starts the next one. A BOM is kept.
std::u32string utf8_decode(std::string_view bytes);
// Same, encoded back to UTF-8: the result is always valid UTF-8.
std::string utf8_sanitize(std::string_view bytes);
void append_utf8(std::string& out, char32_t code_point);

// Which code points get percent-encoded where. Each set contains the one
// before it in this list, except fragment and special_query, which branch off.
enum class EncodeSet : std::uint8_t {
  c0_control,     // C0 controls, DEL and everything above ASCII
  fragment,       // + space " < > `
  query,          // c0_control + space " # < >
  special_query,  // query + '
  path,           // query + ? ` { }
  userinfo,       // path + / : ; = @ [ \ ] ^ |
  component,      // userinfo + $ % & + ,
  form,           // component + ! ' ( ) ~
};

bool in_encode_set(char32_t code_point, EncodeSet set);
// Appends the code point, or its UTF-8 bytes as %XX when it is in `set`.
void append_percent_encoded(std::string& out, char32_t code_point, EncodeSet set);
// Percent-encodes a whole UTF-8 text; space becomes '+' when asked (forms).
std::string percent_encode(std::string_view utf8, EncodeSet set, bool space_as_plus = false);

constexpr bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alpha(char32_t c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
constexpr bool is_ascii_alphanumeric(char32_t c) { return is_ascii_digit(c) || is_ascii_alpha(c); }
constexpr bool is_ascii_hex_digit(char32_t c) {
  return is_ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}
constexpr char32_t ascii_lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + 0x20 : c; }
constexpr int hex_value(char32_t c) {
  return is_ascii_digit(c) ? static_cast<int>(c - '0') : static_cast<int>((c | 0x20) - 'a' + 10);
}

}  // namespace melvra::core::url::detail

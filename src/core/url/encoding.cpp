/*
 * Converts text between UTF-8 bytes, code points and percent-encoded form, and reads and writes
 * form-encoded name/value pairs. Encoding goes through utf8_decode first, so broken bytes become
 * U+FFFD before the code points are checked against a set and written back as plain characters or
 * %XX. The sets are compile-time tables, each derived from a smaller one, and lookups reach them
 * through set_of. Decoding works the other way round on raw bytes: percent_decode makes no promise
 * of valid UTF-8, so form parsing passes its result through utf8_sanitize afterwards.
 */
#include "core/url/encoding.h"

#include <array>

#include "core/url/url.h"

namespace melvra::core::url {
namespace detail {
namespace {

// A set of ASCII code points as a 128-entry table, built at compile time.
struct AsciiSet {
  std::array<bool, 128> members{};

  // Works on a copy, so the set it extends stays as it was. The characters must be ASCII: the
  // table has 128 entries, and a larger index in a constexpr set does not compile.
  constexpr AsciiSet plus(std::string_view chars) const {
    AsciiSet out = *this;
    for (const char c : chars) out.members[static_cast<unsigned char>(c)] = true;
    return out;
  }
};

constexpr AsciiSet make_c0_control_set() {
  AsciiSet set;
  for (unsigned c = 0; c < 0x20; ++c) set.members[c] = true;
  // DEL lies outside the 0x00 to 0x1F range of the loop, so it is added by hand.
  set.members[0x7F] = true;
  return set;
}

constexpr AsciiSet kC0Control = make_c0_control_set();
constexpr AsciiSet kFragment = kC0Control.plus(" \"<>`");
constexpr AsciiSet kQuery = kC0Control.plus(" \"#<>");
constexpr AsciiSet kSpecialQuery = kQuery.plus("'");
constexpr AsciiSet kPath = kQuery.plus("?`{}");
constexpr AsciiSet kUserinfo = kPath.plus("/:;=@[\\]^|");
constexpr AsciiSet kComponent = kUserinfo.plus("$%&+,");
constexpr AsciiSet kForm = kComponent.plus("!'()~");

constexpr const AsciiSet& set_of(EncodeSet set) {
  switch (set) {
    case EncodeSet::c0_control: return kC0Control;
    case EncodeSet::fragment: return kFragment;
    case EncodeSet::query: return kQuery;
    case EncodeSet::special_query: return kSpecialQuery;
    case EncodeSet::path: return kPath;
    case EncodeSet::userinfo: return kUserinfo;
    case EncodeSet::component: return kComponent;
    case EncodeSet::form: return kForm;
  }
  // Reached only by a value that is none of the enumerators, since each of them returns above.
  return kC0Control;
}

// The high nibble comes first and the digits are upper case: byte 0x2F becomes "%2F".
void append_percent_byte(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
}

}  // namespace

std::u32string utf8_decode(std::string_view bytes) {
  std::u32string out;
  // An upper bound: every code point written, replacements included, uses up at least one input
  // byte.
  out.reserve(bytes.size());
  char32_t code_point = 0;
  int needed = 0;
  int seen = 0;
  // Allowed range for the next continuation byte. Some lead bytes narrow it for the byte right
  // after them; it goes back to 80..BF once that byte is read or refused.
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
  for (std::size_t i = 0; i < bytes.size();) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (needed == 0) {
      ++i;
      if (byte <= 0x7F) {
        out += byte;
      } else if (byte >= 0xC2 && byte <= 0xDF) {
        needed = 1;
        code_point = byte & 0x1F;
      } else if (byte >= 0xE0 && byte <= 0xEF) {
        // E0 would start an overlong form below A0, ED a surrogate from A0 on.
        if (byte == 0xE0) lower = 0xA0;
        if (byte == 0xED) upper = 0x9F;
        needed = 2;
        code_point = byte & 0xF;
      } else if (byte >= 0xF0 && byte <= 0xF4) {
        // F0 would be overlong below 90, F4 beyond U+10FFFF from 90 on.
        if (byte == 0xF0) lower = 0x90;
        if (byte == 0xF4) upper = 0x8F;
        needed = 3;
        code_point = byte & 0x7;
      } else {
        out += kReplacementCharacter;
      }
      continue;
    }
    if (byte < lower || byte > upper) {
      // The sequence is broken: replace what came so far and read this byte
      // again as the start of something new.
      out += kReplacementCharacter;
      code_point = 0;
      needed = seen = 0;
      lower = 0x80;
      upper = 0xBF;
      continue;
    }
    ++i;
    lower = 0x80;
    upper = 0xBF;
    // Each continuation byte adds six bits. E2 82 AC starts with 0x2, becomes 0x82 and ends as
    // 0x20AC.
    code_point = (code_point << 6) | (byte & 0x3F);
    if (++seen == needed) {
      out += code_point;
      code_point = 0;
      needed = seen = 0;
    }
  }
  // The input ended inside a sequence; however many of its bytes were read, they give one
  // replacement.
  if (needed != 0) out += kReplacementCharacter;
  return out;
}

// Expects a Unicode scalar value, as utf8_decode yields. The range picks the length: U+20AC is
// below 0x10000 and becomes the three bytes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string utf8_sanitize(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char32_t cp : utf8_decode(bytes)) append_utf8(out, cp);
  return out;
}

// The test for 0x80 has to come first, because it keeps the index inside the 128-entry table.
bool in_encode_set(char32_t code_point, EncodeSet set) {
  // Every set holds all non-ASCII code points.
  return code_point >= 0x80 || set_of(set).members[code_point];
}

void append_percent_encoded(std::string& out, char32_t code_point, EncodeSet set) {
  if (!in_encode_set(code_point, set)) {
    out += static_cast<char>(code_point);
    return;
  }
  std::string bytes;
  append_utf8(bytes, code_point);
  for (const char byte : bytes) append_percent_byte(out, static_cast<unsigned char>(byte));
}

std::string percent_encode(std::string_view utf8, EncodeSet set, bool space_as_plus) {
  std::string out;
  out.reserve(utf8.size());
  for (const char32_t cp : utf8_decode(utf8)) {
    // Has to precede the set lookup: the form set contains the space and would turn it into "%20".
    if (space_as_plus && cp == ' ') {
      out += '+';
    } else {
      append_percent_encoded(out, cp, set);
    }
  }
  return out;
}

}  // namespace detail

// Makes a single pass, so "%2541" gives "%41" and not "A". A '%' without two hex digits after it
// is copied as it stands.
std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    const auto at = [&](std::size_t k) -> char32_t { return static_cast<unsigned char>(input[k]); };
    if (input[i] == '%' && i + 2 < input.size() && detail::is_ascii_hex_digit(at(i + 1)) &&
        detail::is_ascii_hex_digit(at(i + 2))) {
      out += static_cast<char>(detail::hex_value(at(i + 1)) * 16 + detail::hex_value(at(i + 2)));
      i += 2;
    } else {
      out += input[i];
    }
  }
  return out;
}

QueryPairs form_urlencoded_parse(std::string_view input) {
  QueryPairs pairs;
  const auto decode = [](std::string_view raw) {
    std::string text(raw);
    for (char& c : text) {
      // Done before percent-decoding, so that a literal plus sent as "%2B" is not turned into a
      // space.
      if (c == '+') c = ' ';
    }
    return detail::utf8_sanitize(percent_decode(text));
  };
  while (!input.empty()) {
    const std::size_t amp = input.find('&');
    const std::string_view sequence = input.substr(0, amp);
    input = amp == std::string_view::npos ? std::string_view{} : input.substr(amp + 1);
    // Skips empty pieces: "a=1&&b" gives ("a", "1") and ("b", "").
    if (sequence.empty()) continue;
    const std::size_t eq = sequence.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(decode(sequence), std::string{});
    } else {
      // Splits at the first '=' only, so "a=b=c" has the value "b=c".
      pairs.emplace_back(decode(sequence.substr(0, eq)), decode(sequence.substr(eq + 1)));
    }
  }
  return pairs;
}

std::string form_urlencoded_serialize(const QueryPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Each pair writes at least its '=', so the output is empty only before the first pair, even
    // when names and values are empty.
    if (!out.empty()) out += '&';
    out += detail::percent_encode(name, detail::EncodeSet::form, true);
    out += '=';
    out += detail::percent_encode(value, detail::EncodeSet::form, true);
  }
  return out;
}

}  // namespace melvra::core::url

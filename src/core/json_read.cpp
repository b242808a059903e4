/*
 * Reads JSON values into C++ scalars and words the error when a value does not fit. Each Reader
 * checks the kind before it calls get, because nlohmann would otherwise convert between kinds of
 * number without complaint. A wrong kind ends in invalid_type and a number out of range in
 * invalid_value; both describe the value through unexpected_text, which relies on float_text for
 * floats and append_quoted for strings. No state is kept between calls.
 */
#include "core/json_read.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace melvra::core::json {
namespace {

// Writes `text` quoted, escaping quotes, backslashes and control characters
// the way the error texts have always shown them.
void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    switch (byte) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (byte < 0x20 || byte == 0x7f) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", byte);
    } else if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // A C1 control character, U+0080..U+009F.
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out.push_back(static_cast<char>(byte));
    }
  }
  out.push_back('"');
}

// Reads an integer into the narrower range of I. For u32, 4294967296 is an invalid value, while
// 3.0 is an invalid type because floats are not converted.
template <typename I>
Result<I> read_integer(const nlohmann::json& value, std::string_view expected) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<I>::max());
  constexpr auto min = static_cast<std::int64_t>(std::numeric_limits<I>::min());
  // This test must come first: is_number_integer is also true for unsigned numbers, and reading a
  // large one as int64 would change its value.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > max) return std::unexpected(invalid_value(unexpected_text(value), expected));
    return static_cast<I>(n);
  }
  if (value.is_number_integer()) {
    // Values built in code may hold non-negative numbers in the signed kind.
    const auto n = value.get<std::int64_t>();
    // The n > 0 guard keeps a negative number from turning huge in the cast; for an unsigned I, -1
    // is already caught by n < min, as min is 0.
    if (n < min || (n > 0 && static_cast<std::uint64_t>(n) > max))
      return std::unexpected(invalid_value(unexpected_text(value), expected));
    return static_cast<I>(n);
  }
  return std::unexpected(invalid_type(value, expected));
}

}  // namespace

std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Zero has to leave here: the code below counts on at least one digit other than 0. The sign of
  // -0.0 is kept.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

  // The shortest digits that read back as `value`, in whichever layout fmt
  // picked ("120", "0.001", "1.5e+300"); laid out again below so that the
  // value reads as 0.<digits> x 10^position.
  const std::string shortest = fmt::format("{}", std::fabs(value));
  const auto e = shortest.find('e');
  // Without an exponent e is npos, and substr then takes the whole text.
  const std::string_view mantissa = std::string_view(shortest).substr(0, e);
  const auto dot = std::min(mantissa.find('.'), mantissa.size());
  std::string digits(mantissa.substr(0, dot));
  if (dot < mantissa.size()) digits.append(mantissa.substr(dot + 1));
  // The digits before the dot plus the exponent give the position: "1.5e+300" has digits "15" and
  // position 1 + 300 = 301, that is 0.15 x 10^301.
  int position = static_cast<int>(dot) + (e == std::string::npos ? 0 : std::stoi(shortest.substr(e + 1)));
  // Leading zeros move the position down: "0.001" gives "0001" with position 1, then "1" with
  // position -2.
  const auto first = digits.find_first_not_of('0');
  digits.erase(0, first);
  position -= static_cast<int>(first);
  while (digits.back() == '0') digits.pop_back();

  const int length = static_cast<int>(digits.size());
  std::string out = value < 0 ? "-" : "";
  // Whole numbers with up to 16 digits are padded with zeros: 120 has digits "12" and position 3,
  // so one zero is added for "120.0".
  if (0 <= position - length && position <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(position - length), '0');
    out += ".0";
  } else if (0 < position && position <= 16) {
    // The dot falls inside the digits: "125" with position 2 reads "12.5".
    out += digits.substr(0, static_cast<std::size_t>(position));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(position));
  } else if (-5 < position && position <= 0) {
    // Small values down to position -4 stay plain: 0.001 has position -2, so two zeros go before
    // the "1". 0.00001 is still written out, 0.000001 is not.
    out += "0.";
    out.append(static_cast<std::size_t>(-position), '0');
    out += digits;
  } else {
    // All other sizes use an exponent. It is position - 1 because one digit stands before the dot:
    // 1.5e+300 reads "1.5e300", and 1e16, with position 17, reads "1e16".
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    fmt::format_to(std::back_inserter(out), "e{}", position - 1);
  }
  return out;
}

std::string unexpected_text(const nlohmann::json& value) {
  using Kind = nlohmann::json::value_t;
  switch (value.type()) {
    case Kind::null:
    case Kind::discarded: return "null";
    case Kind::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Kind::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Kind::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Kind::number_float: return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case Kind::string: {
      std::string out = "string ";
      append_quoted(out, value.get_ref<const std::string&>());
      return out;
    }
    case Kind::binary: return "byte array";
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return "value";
}

// The string "a" read as u32 gives: invalid type: string "a", expected u32.
std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected_text(value), expected);
}

std::string invalid_value(std::string_view unexpected, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", unexpected, expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants) {
  std::string out = fmt::format("unknown variant `{}`, ", name);
  switch (variants.size()) {
    case 0: out += "there are no variants"; break;
    case 1: fmt::format_to(std::back_inserter(out), "expected `{}`", variants[0]); break;
    case 2: fmt::format_to(std::back_inserter(out), "expected `{}` or `{}`", variants[0], variants[1]); break;
    // Three or more names are listed with commas, as in: expected one of `a`, `b`, `c`.
    default:
      out += "expected one of ";
      for (std::size_t i = 0; i < variants.size(); ++i)
        fmt::format_to(std::back_inserter(out), "{}`{}`", i == 0 ? "" : ", ", variants[i]);
  }
  return out;
}

namespace detail {
std::string record_length_text(std::string_view name, std::size_t fields) {
  return fmt::format("struct {} with {} element{}", name, fields, fields == 1 ? "" : "s");
}
}  // namespace detail

Result<bool> Reader<bool>::read(const nlohmann::json& value) {
  // Nothing is converted: the number 1 and the string "true" are both refused.
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

Result<std::uint32_t> Reader<std::uint32_t>::read(const nlohmann::json& value) {
  return read_integer<std::uint32_t>(value, "u32");
}

Result<std::uint64_t> Reader<std::uint64_t>::read(const nlohmann::json& value) {
  return read_integer<std::uint64_t>(value, "u64");
}

Result<std::int64_t> Reader<std::int64_t>::read(const nlohmann::json& value) {
  // Unsigned numbers above 9223372036854775807 must be refused first, since the signed test below
  // accepts them too and get would turn them negative.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max())
    return std::unexpected(invalid_value(unexpected_text(value), "i64"));
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::unexpected(invalid_type(value, "i64"));
}

Result<double> Reader<double>::read(const nlohmann::json& value) {
  // Integers are accepted as well: 3 reads as 3.0, and beyond 2^53 the nearest double is taken.
  if (!value.is_number()) return std::unexpected(invalid_type(value, "f64"));
  return value.get<double>();
}

Result<std::string> Reader<std::string>::read(const nlohmann::json& value) {
  // get_ref throws on another kind, so the check has to come before it.
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get_ref<const std::string&>();
}

}  // namespace melvra::core::json

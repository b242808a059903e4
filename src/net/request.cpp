/*
 * Checks a request's method and headers and provides the header helpers. A table built at compile
 * time classifies each byte; is_token() and is_valid_header_value() both scan their text through
 * it, and validate_request() applies them to the method first and then to the headers in order,
 * stopping at the first failure.
 */
#include "net/request.h"

#include <array>

namespace melvra::net {

namespace {

// One table lookup for each byte: bit 1 marks a token character (letters,
// digits and !#$%&'*+-.^_`|~), bit 2 a byte a header value may hold (all but
// control bytes other than tab, and DEL).
constexpr unsigned char kToken = 1;
constexpr unsigned char kValue = 2;

constexpr std::array<unsigned char, 256> make_byte_classes() {
  std::array<unsigned char, 256> table{};
  for (int byte = 0; byte < 256; ++byte) {
    unsigned char bits = 0;
    // Bytes from 0x80 up pass as value bytes, so UTF-8 text is accepted in a header value.
    if ((byte >= 0x20 || byte == '\t') && byte != 0x7f) bits |= kValue;
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9')) bits |= kToken;
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) {
      if (byte == static_cast<unsigned char>(c)) bits |= kToken;
    }
    table[static_cast<std::size_t>(byte)] = bits;
  }
  return table;
}

constexpr std::array<unsigned char, 256> kByteClasses = make_byte_classes();

bool all_of_class(std::string_view text, unsigned char bit) {
  // The bit survives only if every byte has it. Empty text therefore yields true, which is right
  // for a header value but makes is_token() test for emptiness itself.
  unsigned char all = bit;
  // char may be signed; without the cast a byte above 0x7f could become an index outside the
  // table.
  for (char c : text) all &= kByteClasses[static_cast<unsigned char>(c)];
  return all != 0;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool header_name_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim_header_whitespace(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    // The view refers to the string inside `headers` and dangles once that entry is changed or
    // removed.
    if (header_name_equals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

bool is_redirect_status(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool is_token(std::string_view text) {
  return !text.empty() && all_of_class(text, kToken);
}

bool is_valid_header_value(std::string_view text) {
  return all_of_class(text, kValue);
}

std::optional<Error> validate_request(const Request& request) {
  // The URL is not examined here, and the errors are built without one.
  if (!is_token(request.method)) return Error::builder("invalid HTTP method");
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name)) return Error::builder("invalid HTTP header name");
    if (!is_valid_header_value(value)) return Error::builder("invalid HTTP header value");
  }
  return std::nullopt;
}

}  // namespace melvra::net

/*
 * Produces the signature headers for one request attempt. `sign_request` cuts path and query out
 * of the URL if they are not given, then draws a timestamp and a nonce. `signature_headers` puts
 * both into the canonical text and repeats them unchanged in the headers, since the signature can
 * only be checked against the same values. The native library signs that text, with the URL passed
 * alongside. Any failure on the way ends as an empty header list.
 */
#include "api/signing.h"

#include <array>
#include <charconv>
#include <iterator>
#include <memory>

#include "api/server_clock.h"
#include "core/codec.h"
#include "core/storage.h"
#include "melvra/native_signing.h"

namespace melvra::api {

std::uint64_t signing_timestamp() {
  const auto now = static_cast<std::int64_t>(unix_now());
  std::int64_t sum = 0;
  // The builtin returns true on overflow; the uncorrected local time is used then.
  if (__builtin_add_overflow(now, server_clock_offset().load(), &sum)) sum = now;
  // Catches zero and negative sums before the cast, which would turn a negative one into a huge
  // timestamp.
  return sum < 2 ? 1 : static_cast<std::uint64_t>(sum);
}

std::string random_nonce() {
  std::array<std::uint8_t, 16> bytes{};
  core::random_bytes(bytes);
  return core::hex_encode(bytes);
}

std::string nonce_for(ApiTarget target) {
  return target == ApiTarget::media ? random_nonce() : core::uuid_v4();
}

std::string signing_string(std::uint64_t timestamp, std::string_view nonce, std::string_view method,
                           std::string_view path, std::string_view query, std::span<const std::uint8_t> body) {
  // Written into one string of its final size: formatting it and the
  // digest's hexadecimal text apart cost two more allocations per signature.
  const auto digest = core::sha256(body);
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room.
  char number[20];
  const auto written = std::to_chars(std::begin(number), std::end(number), timestamp);
  const std::string_view time_text(number, static_cast<std::size_t>(written.ptr - number));
  std::string out;
  // The 5 is for the colons between the six fields; each digest byte takes two characters.
  out.reserve(time_text.size() + nonce.size() + method.size() + path.size() + query.size() + 5 + 2 * digest.size());
  out.append(time_text).append(1, ':').append(nonce).append(1, ':').append(method).append(1, ':');
  out.append(path).append(1, ':').append(query).append(1, ':');
  static constexpr std::string_view kDigits = "0123456789abcdef";
  const std::size_t hex_at = out.size();
  out.resize(hex_at + 2 * digest.size());
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // High half first: byte 0xAF becomes "af".
    out[hex_at + 2 * i] = kDigits[digest[i] >> 4];
    out[hex_at + 2 * i + 1] = kDigits[digest[i] & 15];
  }
  return out;
}

namespace {

// A NUL-terminated copy of a text for the C interface, on the stack when it
// is short (a request's URL and canonical text are), else on the heap.
class CText {
 public:
  explicit CText(std::string_view text) {
    char* out = inline_.data();
    // The comparison leaves room for the NUL: 511 characters still fit inline, 512 go to the heap.
    if (text.size() >= inline_.size()) {
      heap_.resize(text.size() + 1);
      out = heap_.data();
    }
    text.copy(out, text.size());
    out[text.size()] = '\0';
    text_ = out;
  }
  // `text_` may point into the object's own `inline_`, so a member-wise copy would point into the
  // source object.
  CText(const CText&) = delete;
  CText& operator=(const CText&) = delete;
  const char* c_str() const { return text_; }

 private:
  std::array<char, 512> inline_;
  std::string heap_;
  const char* text_ = nullptr;
};

}  // namespace

std::string native_signature(std::string_view url, std::string_view canonical) {
  // C strings end at the first NUL, so the library would see only part of such a text and sign
  // something other than the request.
  if (url.find('\0') != std::string_view::npos || canonical.find('\0') != std::string_view::npos) return {};
  const CText url_text(url);
  const CText message(canonical);
  // The library allocated the signature, so its own `native_free` must release it; that happens
  // after the returned string has been made.
  const std::unique_ptr<char, void (*)(char*)> signature(native_sign_payload(url_text.c_str(), message.c_str()),
                                                         native_free);
  if (!signature) return {};
  return core::utf8_lossy(signature.get());
}

std::optional<PathAndQuery> path_and_query(std::string_view serialized_url) {
  const auto colon = serialized_url.find(':');
  if (colon == std::string_view::npos || serialized_url.substr(colon + 1, 2) != "//") return std::nullopt;
  std::string_view rest = serialized_url.substr(colon + 3);
  // The fragment goes first, so that a "/" or "?" inside it is not taken for the start of a path
  // or query.
  rest = rest.substr(0, rest.find('#'));
  const auto path_begin = rest.find_first_of("/?");
  if (path_begin == std::string_view::npos) return PathAndQuery{"/", {}};
  rest.remove_prefix(path_begin);
  const auto question = rest.find('?');
  PathAndQuery out{rest.substr(0, question), {}};
  if (question != std::string_view::npos) out.query = rest.substr(question + 1);
  // Serialised URLs of the http schemes always have a path; an empty one is "/".
  if (out.path.empty()) out.path = "/";
  return out;
}

HeaderList signature_headers(const SigningInput& input, std::uint64_t timestamp, std::string_view nonce) {
  const std::string canonical = signing_string(timestamp, nonce, input.method, input.path, input.query, input.body);
  std::string signature = native_signature(input.url, canonical);
  // All or nothing: timestamp and nonce are not sent without a signature.
  if (signature.empty()) return {};
  HeaderList headers;
  headers.reserve(3);
  headers.emplace_back(kTimestampHeader, std::to_string(timestamp));
  headers.emplace_back(kNonceHeader, nonce);
  headers.emplace_back(kSignatureHeader, std::move(signature));
  return headers;
}

HeaderList sign_request(std::string_view method, std::string_view url, std::string_view path, std::string_view query,
                        std::span<const std::uint8_t> body, ApiTarget target) {
  const SigningInput input{.method = method, .url = url, .path = path, .query = query, .body = body};
  return signature_headers(input, signing_timestamp(), nonce_for(target));
}

HeaderList sign_request(std::string_view method, std::string_view url, std::span<const std::uint8_t> body,
                        ApiTarget target) {
  const auto parts = path_and_query(url);
  if (!parts) return {};
  return sign_request(method, url, parts->path, parts->query, body, target);
}

}  // namespace melvra::api

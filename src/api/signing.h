// Request signatures. Every backend request carries a timestamp corrected by
// the measured server clock, a one-time nonce and an HMAC over a canonical
// text of the request, so that the backend can refuse replays and tampered
// requests. The HMAC and the choice of key belong to the native signing
// library; a request for which no signature can be made goes out unsigned.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/records.h"

namespace melvra::api {

inline constexpr std::string_view kTimestampHeader = "x-melvra-timestamp";
inline constexpr std::string_view kNonceHeader = "x-melvra-nonce";
inline constexpr std::string_view kSignatureHeader = "x-melvra-signature-v2";

// Header name and value pairs, in the order they are to be added.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The program clock plus the server clock offset, never below 1.
std::uint64_t signing_timestamp();

// 16 random bytes as 32 lower-case hexadecimal characters.
std::string random_nonce();

// Media requests use `random_nonce`, backend requests a version-4 UUID.
std::string nonce_for(ApiTarget target);

// "{timestamp}:{nonce}:{method}:{path}:{query}:{sha256(body) hex}", fields as
// they are, without escaping.
std::string signing_string(std::uint64_t timestamp, std::string_view nonce, std::string_view method,
                           std::string_view path, std::string_view query, std::span<const std::uint8_t> body);

// The native library's signature for the URL's key, or the empty text when
// there is none (a NUL inside either text, no key, a failure).
std::string native_signature(std::string_view url, std::string_view canonical);

// The path and query of a URL already serialised by the URL parser: the
// special-scheme form "scheme://authority/path?query#fragment". The query is
// empty when there is none. None when the text lacks the "scheme://" form.
// This stands in for reading them from the parsed URL until the request path
// hands the parsed URL over.
struct PathAndQuery {
  std::string_view path;
  std::string_view query;
};
std::optional<PathAndQuery> path_and_query(std::string_view serialized_url);

struct SigningInput {
  std::string_view method;  // upper case, as sent
  std::string_view url;     // the candidate URL's full text; selects the key
  std::string_view path;    // as the URL serialises it, beginning with "/"
  std::string_view query;   // without "?", empty when there is none
  std::span<const std::uint8_t> body;
};

// The three signature headers for a given timestamp and nonce, or none when
// there is no signature.
HeaderList signature_headers(const SigningInput& input, std::uint64_t timestamp, std::string_view nonce);

// The signature headers for one attempt, with a fresh timestamp and nonce;
// to be added before any other header of the request. Empty when the request
// goes unsigned.
HeaderList sign_request(std::string_view method, std::string_view url, std::string_view path, std::string_view query,
                        std::span<const std::uint8_t> body, ApiTarget target);
// The same, with path and query taken from the serialised URL text.
HeaderList sign_request(std::string_view method, std::string_view url, std::span<const std::uint8_t> body,
                        ApiTarget target);

}  // namespace melvra::api

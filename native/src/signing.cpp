// The flat C interface. Nothing may escape it but a pointer or null, so every
// body is wrapped against exceptions.
#include "melvra/native_signing.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "hmac.h"
#include "keys_file.h"
#include "url_host.h"

#ifndef MELVRA_DISCORD_APP_ID
#error "MELVRA_DISCORD_APP_ID must be defined by the build"
#endif

namespace {

// Uses malloc because `native_free` releases with `free`; the extra byte holds the terminator, so
// a 128-digit MAC takes 129 bytes.
char* heap_copy(std::string_view text) {
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

}  // namespace

extern "C" char* native_sign_payload(const char* url, const char* message) {
  // Must come first: both pointers become string views below, and building one from null is
  // undefined.
  if (url == nullptr || message == nullptr) return nullptr;
  try {
    using namespace melvra::native;
    const auto mac = mac_hex(is_official_api_host(url) ? KeyKind::official : KeyKind::other, message);
    // No key and a failed computation both end as null, so an empty string is never returned as a
    // signature.
    if (!mac || mac->empty()) return nullptr;
    return heap_copy(*mac);
  } catch (...) {
    return nullptr;
  }
}

extern "C" char* native_discord_app_id(void) {
  constexpr std::string_view id = MELVRA_DISCORD_APP_ID;
  // An empty id becomes null, not "".
  if (id.empty()) return nullptr;
  return heap_copy(id);
}

extern "C" void native_free(char* text) { std::free(text); }

/*
 * Converts bytes to and from base64 and hexadecimal, and supplies random bytes, UUIDs and SHA-256
 * digests. The text overloads view their characters as bytes and call the byte versions. The
 * decoders give up at the first bad character and return nothing rather than a partial result.
 * Random bytes come from a pool owned by the calling thread, which uuid_v4 draws on too, while
 * digests share one fetched algorithm and use a context per thread. A failing random source or
 * digest panics instead of returning an error.
 */
#include "core/codec.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "core/crash.h"

namespace melvra::core {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kAlphabet. '=' gives -1 like any other foreign character, so padding has to be
// recognised before this is called.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The span borrows the text's storage and is valid only as long as that is.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Rounds up to whole groups of three: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form one 24-bit number, read out as four 6-bit indexes: "Man" is 0x4D616E,
    // giving 19, 22, 5, 46 and so "TWFu".
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One or two bytes remain; the missing ones count as zero bits. "M" becomes "TQ==" and "Ma"
    // becomes "TWE=".
    std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) n |= std::uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string base64_encode(std::string_view bytes) { return base64_encode(as_bytes(bytes)); }

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // Empty text passes and decodes to an empty vector, which is not the same as a refusal.
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int values[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + static_cast<std::size_t>(k)];
      // Padding counts only in the last two places of the last group. An '=' anywhere else falls
      // through to base64_value and is refused.
      if (c == '=' && last && k >= 2) {
        ++padding;
        values[k] = 0;
        continue;
      }
      if (padding > 0) return std::nullopt;  // data after padding
      values[k] = base64_value(c);
      if (values[k] < 0) return std::nullopt;
    }
    const std::uint32_t n = (static_cast<std::uint32_t>(values[0]) << 18) | (static_cast<std::uint32_t>(values[1]) << 12) |
                            (static_cast<std::uint32_t>(values[2]) << 6) | static_cast<std::uint32_t>(values[3]);
    // Each padding character drops one byte: "TQ==" gives 19, 16, 0, 0, so n is 0x4D0000 and only
    // 0x4D is stored.
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (padding < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  static constexpr std::string_view kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const auto byte : bytes) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

std::string hex_encode(std::string_view bytes) { return hex_encode(as_bytes(bytes)); }

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_value(text[i]);
    const int low = hex_value(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // Either letter case is taken: "4d" and "4D" both give 4 * 16 + 13 = 77.
    out.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return out;
}

namespace {

// Bumped in a forked child, so that it never hands out bytes its parent has
// already handed out.
std::atomic<unsigned> g_fork_generation{0};

// Bytes read from the kernel's generator in blocks, one pool per thread: each
// request id and nonce would otherwise cost a system call (or a DRBG
// reseed check), which is most of the cost of preparing a request. Bytes
// handed out are wiped from the pool.
struct RandomPool {
  std::array<std::uint8_t, 512> bytes{};
  // Index of the first byte not yet handed out. Starting at the end marks the pool as empty, so
  // the first request fills it.
  std::size_t used = bytes.size();
  unsigned generation = 0;

  // Wipes the bytes that were never handed out. OPENSSL_cleanse is used because a plain memset
  // before destruction may be optimised away.
  ~RandomPool() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

  void refill() {
    std::size_t filled = 0;
    while (filled < bytes.size()) {
      // The kernel may deliver fewer bytes than asked or be interrupted by a signal, hence the
      // loop.
      const auto count = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
      if (count < 0) {
        if (errno == EINTR) continue;
        crash::panic("the system random source failed");
      }
      filled += static_cast<std::size_t>(count);
    }
    // Set only after a complete fill. If the panic above throws, the pool still counts as empty
    // and its partial content is not handed out.
    used = 0;
  }
};

}  // namespace

void random_bytes(std::span<std::uint8_t> out) {
  // The static's initialiser registers the fork handler once, on the first call in the process; it
  // runs in the child only.
  static const int registered = ::pthread_atfork(nullptr, nullptr, [] { g_fork_generation.fetch_add(1); });
  (void)registered;
  thread_local RandomPool pool;
  const unsigned generation = g_fork_generation.load(std::memory_order_relaxed);
  // After a fork the child's copy of the pool equals its parent's. The changed generation marks it
  // as used up, so the child reads fresh bytes.
  if (pool.generation != generation) {
    pool.generation = generation;
    pool.used = pool.bytes.size();
  }
  while (!out.empty()) {
    if (pool.used == pool.bytes.size()) pool.refill();
    // A request may span several fills: 600 bytes from an empty pool take 512 and then 88.
    const std::size_t take = std::min(out.size(), pool.bytes.size() - pool.used);
    std::memcpy(out.data(), pool.bytes.data() + pool.used, take);
    OPENSSL_cleanse(pool.bytes.data() + pool.used, take);
    pool.used += take;
    out = out.subspan(take);
  }
}

std::string uuid_v4() {
  std::array<std::uint8_t, 16> bytes{};
  random_bytes(bytes);
  // The high half of byte 6 becomes the version, 4: 0xAB turns into 0x4B. Below, the top two bits
  // of byte 8 become binary 10, so 0xFF turns into 0xBF.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  // 8-4-4-4-12 hexadecimal digits, written into one string.
  static constexpr std::string_view kDigits = "0123456789abcdef";
  std::string out(36, '-');
  std::size_t at = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The string starts as all hyphens; skipping a place leaves one standing at positions 8, 13,
    // 18 and 23.
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;
    out[at++] = kDigits[bytes[i] >> 4];
    out[at++] = kDigits[bytes[i] & 15];
  }
  return out;
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
  // Fetched once: a fetch searches the providers under a lock on every call.
  struct MdFree {
    void operator()(EVP_MD* md) const { EVP_MD_free(md); }
  };
  static const std::unique_ptr<EVP_MD, MdFree> kSha256(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  // One context per thread, set up again for each digest: a new one per call
  // cost two allocations and their release.
  struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  thread_local const std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  // Initialising starts a new digest whatever state the thread's last one left in the context. A
  // failed fetch or allocation is caught here too, before either pointer is used.
  if (!kSha256 || !context || EVP_DigestInit_ex2(context.get(), kSha256.get(), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != 32) {
    crash::panic("SHA-256 digest failed");
  }
  return digest;
}

std::array<std::uint8_t, 32> sha256(std::string_view bytes) { return sha256(as_bytes(bytes)); }

}  // namespace melvra::core

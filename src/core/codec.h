// Small encoders and digests used across the program.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace melvra::core {

// Standard base64 alphabet with padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
// Refuses characters outside the alphabet, bad padding and a wrong length.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// Lower-case hexadecimal.
std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

// A random version-4 UUID in its hyphenated lower-case form.
std::string uuid_v4();

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes);
std::array<std::uint8_t, 32> sha256(std::string_view bytes);

// Bytes from the system's cryptographic random source.
void random_bytes(std::span<std::uint8_t> out);

}  // namespace melvra::core

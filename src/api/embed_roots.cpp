// Build step: turns the root certificates the backend client trusts into a
// C++ source file, after checking each against the fingerprint it must have.
//
//   embed_roots <output.cpp> (<name> <pem file> <sha256 of the DER, hex>)...
//
// Each file must hold exactly one PEM certificate whose SHA-256 fingerprint
// is the one given; anything else stops the build, so a root can be neither
// missing nor swapped. The PEM block is embedded as the file has it.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Root {
  std::string name;
  std::string pem;
  std::string sha256;
};

[[noreturn]] void fail(const std::string& what) {
  std::cerr << "embed_roots: " << what << '\n';
  std::exit(1);
}

std::string lower_hex(const unsigned char* bytes, unsigned length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

// Fingerprints may be written with colons and in either case.
std::string normalise_fingerprint(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == ':') continue;
    out.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

Root read_root(const std::string& name, const std::string& path, const std::string& expected) {
  std::ifstream file(path, std::ios::binary);
  if (!file) fail("cannot read " + path + " (the ca-certificates package provides it)");
  std::stringstream content;
  content << file.rdbuf();
  const std::string text = content.str();

  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  const auto begin = text.find(kBegin);
  const auto end = text.find(kEnd);
  if (begin == std::string::npos || end == std::string::npos || end < begin)
    fail(path + " holds no PEM certificate");
  if (text.find(kBegin, begin + kBegin.size()) != std::string::npos) fail(path + " holds more than one certificate");
  std::string pem = text.substr(begin, end + kEnd.size() - begin);
  pem.push_back('\n');

  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (cert == nullptr) fail(path + " does not parse as a certificate");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  const int ok = X509_digest(cert, EVP_sha256(), digest, &length);
  X509_free(cert);
  if (ok != 1) fail("cannot compute the fingerprint of " + path);
  const std::string actual = lower_hex(digest, length);
  const std::string wanted = normalise_fingerprint(expected);
  if (actual != wanted) fail(name + " in " + path + " has the SHA-256 fingerprint " + actual + ", expected " + wanted);
  return {name, std::move(pem), actual};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || (argc - 2) % 3 != 0) fail("usage: embed_roots <output.cpp> (<name> <pem file> <sha256>)...");
  std::vector<Root> roots;
  for (int i = 2; i + 2 < argc; i += 3) roots.push_back(read_root(argv[i], argv[i + 1], argv[i + 2]));

  std::ostringstream out;
  out << "// Generated at build time from the system's ca-certificates; do not edit.\n"
         "#include \"api/api_client.h\"\n\n"
         "#include <array>\n\n"
         "namespace melvra::api {\n\n"
         "namespace {\n\n"
         "constexpr std::array<PinnedRoot, "
      << roots.size() << "> kRoots{{\n";
  for (const auto& root : roots) {
    if (root.pem.find(")PEM\"") != std::string::npos) fail(root.name + " cannot be embedded as a raw string");
    out << "    {\"" << root.name << "\",\n     R\"PEM(" << root.pem << ")PEM\",\n     \"" << root.sha256 << "\"},\n";
  }
  out << "}};\n\n"
         "}  // namespace\n\n"
         "std::span<const PinnedRoot> pinned_roots() { return kRoots; }\n\n"
         "}  // namespace melvra::api\n";

  const std::string output = argv[1];
  const std::string temporary = output + ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << out.str();
    if (!file) fail("cannot write " + temporary);
  }
  if (std::rename(temporary.c_str(), output.c_str()) != 0) fail("cannot write " + output);
  return 0;
}

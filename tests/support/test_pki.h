// A certificate authority made at run time for tests: nothing secret is ever
// written to the repository. Keys are P-256; certificates are valid from an
// hour ago for two days.
//
//   test::TestCa ca;                         // "Melvra Test CA"
//   auto leaf = ca.issue_default();          // localhost, 127.0.0.1, ::1, the two test API domains
//   test::TestServer server(handler, {.tls = leaf});
//   options.roots = net::RootStore::only({ca.cert_pem()});
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace melvra::test {

// A server's certificate chain (leaf first) and private key, both PEM.
struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
};

// The made-up backend domains the default leaf covers.
inline constexpr const char* kTestApiHost = "api.melvra.test";
inline constexpr const char* kTestFallbackApiHost = "api.melvra-fallback.test";

class TestCa {
 public:
  explicit TestCa(std::string common_name = "Melvra Test CA");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& cert_pem() const { return cert_pem_; }

  // A server certificate for these DNS names and IP addresses (the first DNS
  // name is also the subject's common name).
  TlsIdentity issue(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips = {}) const;
  // localhost, 127.0.0.1, ::1, api.melvra.test and api.melvra-fallback.test.
  TlsIdentity issue_default() const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
  std::string cert_pem_;
};

}  // namespace melvra::test

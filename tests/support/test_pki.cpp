/*
 * Makes a throwaway certificate authority with OpenSSL and signs server certificates with it. The
 * constructor creates a key and a self-signed certificate, and issue() then uses both to sign a
 * leaf that has a new key of its own. Both paths share new_cert() for the common fields and
 * add_extension() for the rest, and sign last, because the signature covers everything set before
 * it. Results leave as PEM text, while the OpenSSL objects stay behind the Keys struct. Failures
 * that are checked throw std::runtime_error.
 */
#include "support/test_pki.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace melvra::test {

namespace {

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("test PKI: ") + what); }

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) fail("key generation failed");
  return key;
}

// The value uses OpenSSL's configuration syntax, and some values are computed from the
// certificates: "hash" from the public key of cert, "keyid:always" from the subject key identifier
// of issuer. Both must be in place before the call.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) fail("bad extension");
  // X509_add_ext stores a copy, so ext is still owned here and must be freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert new_cert(const std::string& common_name, EVP_PKEY* key) {
  Cert cert(X509_new());
  if (!cert) fail("X509_new failed");
  // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial_bytes[16];
  RAND_bytes(serial_bytes, sizeof serial_bytes);
  // Clears the top bit (0xff becomes 0x7f), so the serial fits in 16 bytes as a positive DER
  // integer.
  serial_bytes[0] &= 0x7f;
  BIGNUM* serial = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
  BN_free(serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Melvra tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  X509_set_pubkey(cert.get(), key);
  return cert;
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text is copied before BIO_free.
  const long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

}  // namespace

struct TestCa::Keys {
  Key key;
  Cert cert;
};

TestCa::TestCa(std::string common_name) : keys_(std::make_unique<Keys>()) {
  keys_->key = new_key();
  keys_->cert = new_cert(common_name, keys_->key.get());
  X509* cert = keys_->cert.get();
  // Issuer and subject are the same name, as a self-signed root needs.
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  add_extension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(cert, cert, NID_subject_key_identifier, "hash");
  if (X509_sign(cert, keys_->key.get(), EVP_sha256()) == 0) fail("signing the CA failed");
  cert_pem_ = pem_of(cert);
}

// Defined here because unique_ptr can destroy Keys only where the struct is complete.
TestCa::~TestCa() = default;

TlsIdentity TestCa::issue(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips) const {
  Key key = new_key();
  const std::string common_name = !dns_names.empty() ? dns_names.front() : (!ips.empty() ? ips.front() : "server");
  Cert cert = new_cert(common_name, key.get());
  X509_set_issuer_name(cert.get(), X509_get_subject_name(keys_->cert.get()));
  std::string alt_names;
  // The first entry gets no comma: names {"a.test", "b.test"} with address "::1" give
  // "DNS:a.test,DNS:b.test,IP:::1".
  for (const auto& name : dns_names) alt_names += (alt_names.empty() ? "DNS:" : ",DNS:") + name;
  for (const auto& ip : ips) alt_names += (alt_names.empty() ? "IP:" : ",IP:") + ip;
  add_extension(cert.get(), keys_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), keys_->cert.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(cert.get(), keys_->cert.get(), NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), keys_->cert.get(), NID_authority_key_identifier, "keyid:always");
  if (!alt_names.empty()) add_extension(cert.get(), keys_->cert.get(), NID_subject_alt_name, alt_names);
  if (X509_sign(cert.get(), keys_->key.get(), EVP_sha256()) == 0) fail("signing the leaf failed");
  // The PEM holds the leaf alone, so a client must get the CA from cert_pem() to verify it.
  return TlsIdentity{pem_of(cert.get()), pem_of(key.get())};
}

TlsIdentity TestCa::issue_default() const {
  return issue({"localhost", kTestApiHost, kTestFallbackApiHost}, {"127.0.0.1", "::1"});
}

}  // namespace melvra::test

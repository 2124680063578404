/*
 * Makes a self-signed P-256 root in memory and signs loopback server certificates with it, handing
 * everything out as PEM text. The constructor builds the root's key and certificate first, because
 * issuing later signs with that key and takes the issuer name from that certificate. Root and
 * server certificates share one builder. An OpenSSL failure prints the failed step and aborts the
 * process, so callers have no error to check.
 */
#include "tests/fakes/fake_mail/test_authority.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace tolva::testing {
namespace {

// Test support: a failure here leaves nothing sensible to test with.
void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "test authority: %s failed\n", what);
    std::abort();
  }
}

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
  require(key != nullptr, "key generation");
  return key;
}

// One counter for the whole process, starting at 1001, so two authorities with the same name still
// don't issue the same serial. Atomic because tests may build certificates on several threads.
long next_serial() {
  static std::atomic<long> serial{1000};
  return ++serial;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  // The context supplies the certificates that values such as "hash" and "keyid:always" are
  // computed from.
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  require(ext != nullptr, "certificate extension");
  require(X509_add_ext(cert, ext, -1) == 1, "adding an extension");
  // X509_add_ext stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `name`, issued by `issuer` (itself when null) and signed with `signer`.
Cert new_certificate(EVP_PKEY* key, const std::string& name, X509* issuer, EVP_PKEY* signer, bool authority) {
  Cert cert(X509_new());
  require(cert != nullptr, "certificate");
  X509* c = cert.get();
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  require(X509_set_version(c, 2) == 1, "version");
  require(ASN1_INTEGER_set(X509_get_serialNumber(c), next_serial()) == 1, "serial");
  // Starts an hour in the past, so a clock slightly behind doesn't reject a new certificate.
  require(X509_gmtime_adj(X509_getm_notBefore(c), -3600) != nullptr, "not before");
  require(X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600) != nullptr, "not after");
  require(X509_set_pubkey(c, key) == 1, "public key");
  X509_NAME* subject = X509_get_subject_name(c);
  require(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0) == 1,
          "subject");
  require(X509_set_issuer_name(c, issuer != nullptr ? X509_get_subject_name(issuer) : subject) == 1, "issuer");
  X509* issuing = issuer != nullptr ? issuer : c;
  // Hashes the public key, so the key must be set by now. A server certificate's authority key
  // identifier is copied from this extension in the root.
  add_extension(c, issuing, NID_subject_key_identifier, "hash");
  if (authority) {
    add_extension(c, issuing, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(c, issuing, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(c, issuing, NID_authority_key_identifier, "keyid:always");
    add_extension(c, issuing, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(c, issuing, NID_key_usage, "critical,digitalSignature");
    add_extension(c, issuing, NID_ext_key_usage, "serverAuth");
    add_extension(c, issuing, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // Signing comes last because the signature covers every field above. Success returns the
  // signature's length, not 1.
  require(X509_sign(c, signer, EVP_sha256()) > 0, "signing");
  return cert;
}

template <class Write>
std::string pem_of(Write write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  require(bio != nullptr && write(bio.get()) == 1, "PEM writing");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // The data pointer belongs to the BIO, so the bytes are copied before it is freed.
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

struct TestAuthority::Keys {
  Key key;
  Cert cert;
};

TestAuthority::TestAuthority(const std::string& name) : keys_(std::make_unique<Keys>()) {
  keys_->key = new_key();
  keys_->cert = new_certificate(keys_->key.get(), name, nullptr, keys_->key.get(), true);
  certificate_pem_ = pem_of([&](BIO* bio) { return PEM_write_bio_X509(bio, keys_->cert.get()); });
}

TestAuthority::~TestAuthority() = default;

ServerCertificate TestAuthority::issue_server_certificate() const {
  Key key = new_key();
  Cert cert = new_certificate(key.get(), "127.0.0.1", keys_->cert.get(), keys_->key.get(), false);
  ServerCertificate out;
  out.certificate_pem = pem_of([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); });
  out.key_pem = pem_of([&](BIO* bio) {
    // No cipher is given, so the key is written unencrypted and loads without a password.
    return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return out;
}

}  // namespace tolva::testing

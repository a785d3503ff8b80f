/*
 * Builds a certificate authority in memory with OpenSSL and signs server certificates with it.
 * create generates a P-256 key and a self-signed CA certificate with CA extensions, keeps both in
 * the private Keys struct and caches the certificate as PEM. issue then generates a new key on
 * each call, builds a leaf whose issuer name and authority key identifier come from the stored CA
 * certificate, signs it with the CA key under Keys' mutex, and returns leaf plus CA PEM with the
 * new key in PKCS#8. The anonymous-namespace helpers give OpenSSL objects unique_ptr owners, so
 * every early return frees them, and turn the OpenSSL error queue into text.
 */
#include "test_ca.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <mutex>

namespace orrery::local_service {
namespace {

// Deleters that let unique_ptr release each OpenSSL object through its own free function on every
// return path.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Only the oldest queued OpenSSL error is formatted; the rest of the thread's queue is then
// cleared so a later failure does not pick up a stale code.
std::string openssl_error(const char* what) {
  std::string text = what;
  const unsigned long code = ERR_get_error();
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  ERR_clear_error();
  return text;
}

// `error` is optional: with nullptr the caller learns of the failure only from the false or null
// return.
void set_error(std::string* error, const char* what) {
  if (error != nullptr) *error = openssl_error(what);
}

// EVP_EC_gen returns null on failure, which leaves an empty PkeyPtr that callers test.
PkeyPtr new_key() { return PkeyPtr(EVP_EC_gen("P-256")); }

// The context names the issuer and the subject so that values like "hash" and "keyid:always" can
// be resolved: the subject's public key must already be set, and the issuer must already carry a
// subject key identifier for the authority key identifier to be found.
bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  // X509_add_ext stores its own copy, so the extension made here is freed whether adding it
  // succeeded or not.
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  const int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return ok == 1;
}

// Sixteen random bytes give a 128-bit serial number; with the top bit cleared the value stays
// below 2^127 and so encodes in at most sixteen octets without a padding zero.
bool set_serial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  bytes[0] &= 0x7f;  // positive
  BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
  if (bn == nullptr) return false;
  // X509_get_serialNumber returns the certificate's own integer, which is overwritten in place;
  // the temporary BIGNUM is freed either way.
  const bool ok = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
  BN_free(bn);
  return ok;
}

// A certificate for `subject_key`, with validity from an hour ago for two days.
X509Ptr new_certificate(EVP_PKEY* subject_key, const char* common_name) {
  // Version value 2 means X.509 v3, the version that can carry the extensions added later.
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), 2) != 1 || !set_serial(cert.get())) return nullptr;
  // Offsets are in seconds from now: notBefore is 3600 seconds back and notAfter 172800 ahead, so
  // a verifier whose clock runs up to an hour behind still accepts the certificate.
  if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600) == nullptr) {
    return nullptr;
  }
  // Only the subject name is set here; the issuer name, the extensions and the signature are left
  // to the caller. A length of -1 means the value is read up to its terminating NUL.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("orrery tests"), -1, -1,
                                 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                                 0) != 1) {
    return nullptr;
  }
  // X509_set_pubkey takes its own reference, so the caller keeps ownership of subject_key.
  if (X509_set_pubkey(cert.get(), subject_key) != 1) return nullptr;
  return cert;
}

// BIO_get_mem_data points into the BIO's buffer, so the text is copied into the string before the
// BIO is freed. An empty string signals failure.
std::string to_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

// With no cipher and no password the key is written as unencrypted PKCS#8.
std::string to_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return {};
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

}  // namespace

// Defined only here, so the header never mentions an OpenSSL type.
struct TestCa::Keys {
  PkeyPtr key;
  X509Ptr certificate;
  // OpenSSL objects are not safe for concurrent signing with one key on every
  // version; issuing is rare, so one lock keeps it simple.
  mutable std::mutex mutex;
};

// Private: only create builds a TestCa, and it fills in the key and certificate before handing the
// object out.
TestCa::TestCa() : keys_(std::make_unique<Keys>()) {}
TestCa::~TestCa() = default;

// Every failure returns nullptr; the half-built CA is freed along with its shared_ptr.
std::shared_ptr<TestCa> TestCa::create(std::string* error) {
  std::shared_ptr<TestCa> ca(new TestCa());
  ca->keys_->key = new_key();
  if (!ca->keys_->key) {
    set_error(error, "CA key generation failed");
    return nullptr;
  }
  X509Ptr cert = new_certificate(ca->keys_->key.get(), "orrery local test CA");
  if (!cert) {
    set_error(error, "CA certificate setup failed");
    return nullptr;
  }
  // Self-signed, so the issuer is the certificate's own subject. The subject key identifier is
  // added before the authority key identifier because "keyid:always" looks it up on the issuer,
  // which here is this same certificate.
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) != 1 ||
      !add_extension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !add_extension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !add_extension(cert.get(), cert.get(), NID_subject_key_identifier, "hash") ||
      !add_extension(cert.get(), cert.get(), NID_authority_key_identifier, "keyid:always")) {
    {
      set_error(error, "CA certificate extensions failed");
      return nullptr;
    }
  }
  // X509_sign returns the signature length, so 0 means failure.
  if (X509_sign(cert.get(), ca->keys_->key.get(), EVP_sha256()) == 0) {
    {
      set_error(error, "CA certificate signing failed");
      return nullptr;
    }
  }
  // The PEM text is taken before the certificate is moved into Keys; an empty result is treated as
  // failure only after the move.
  ca->certificate_pem_ = to_pem(cert.get());
  ca->keys_->certificate = std::move(cert);
  if (ca->certificate_pem_.empty()) {
    set_error(error, "CA certificate PEM failed");
    return nullptr;
  }
  return ca;
}

// A function-local static is initialised once, even under concurrent first calls, and whatever
// create returned that first time is handed to every later caller.
std::shared_ptr<const TestCa> TestCa::process_wide() {
  static const std::shared_ptr<const TestCa> ca = create();
  return ca;
}

// The lock covers the whole issuance, including the signature made with the shared CA key.
std::optional<CertifiedKey> TestCa::issue(const std::vector<std::string>& dns_names,
                                          const std::vector<std::string>& ip_addresses,
                                          std::string* error) const {
  std::lock_guard lock(keys_->mutex);
  PkeyPtr key = new_key();
  if (!key) {
    set_error(error, "server key generation failed");
    return std::nullopt;
  }
  // The first DNS name becomes the common name; with only IP addresses a fixed label is used.
  const std::string common_name = dns_names.empty() ? "orrery local peer" : dns_names.front();
  X509Ptr cert = new_certificate(key.get(), common_name.c_str());
  if (!cert) {
    set_error(error, "server certificate setup failed");
    return std::nullopt;
  }
  std::string alt_names;
  for (const auto& name : dns_names) alt_names += (alt_names.empty() ? "DNS:" : ",DNS:") + name;
  for (const auto& ip : ip_addresses) alt_names += (alt_names.empty() ? "IP:" : ",IP:") + ip;
  X509* issuer = keys_->certificate.get();
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer)) != 1 ||
      !add_extension(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE") ||
      !add_extension(cert.get(), issuer, NID_key_usage, "critical,digitalSignature") ||
      !add_extension(cert.get(), issuer, NID_ext_key_usage, "serverAuth") ||
      !add_extension(cert.get(), issuer, NID_subject_key_identifier, "hash") ||
      !add_extension(cert.get(), issuer, NID_authority_key_identifier, "keyid:always") ||
      (!alt_names.empty() &&
       !add_extension(cert.get(), issuer, NID_subject_alt_name, alt_names.c_str()))) {
    {
      set_error(error, "server certificate extensions failed");
      return std::nullopt;
    }
  }
  if (X509_sign(cert.get(), keys_->key.get(), EVP_sha256()) == 0) {
    {
      set_error(error, "server certificate signing failed");
      return std::nullopt;
    }
  }
  // The leaf is placed before the CA certificate, so a server that loads this chain presents both.
  CertifiedKey result{to_pem(cert.get()) + certificate_pem_, to_pem(key.get())};
  if (result.private_key_pem.empty()) {
    set_error(error, "server key PEM failed");
    return std::nullopt;
  }
  return result;
}

// trunc replaces any earlier file. close flushes the data, so a failed write shows up in the
// stream state checked right after.
bool TestCa::write_certificate(const std::string& path, std::string* error) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << certificate_pem_;
  out.close();
  if (!out) {
    if (error != nullptr) *error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace orrery::local_service

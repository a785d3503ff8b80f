/*
 * Generates throwaway keys and X.509 certificates in memory with OpenSSL, and serves one TLS
 * connection on loopback so client code can be tested against them. TestCa builds a self-signed CA
 * when it is constructed, and `issue` signs leaf certificates with that CA's key, returning both
 * certificate and key as PEM text. Callers pass that text to `write_temp_file` or to
 * `TlsServerOptions`. LoopbackTlsServer binds and listens in its constructor, builds an SSL_CTX
 * from the options and hands it to a worker thread, which owns and frees it. A test connects to
 * `port()` and then calls `handshake_succeeded`, which joins the thread before it reads the flag
 * the thread set.
 */
#include "support/tls_test_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <stdexcept>

namespace orrery::test_support {

namespace {

// P-256 EC or 2048-bit RSA, chosen by `kind`; the caller owns the returned key and must free it
// with EVP_PKEY_free.
EVP_PKEY* make_key(KeyKind kind) {
  EVP_PKEY* key = kind == KeyKind::EcP256 ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048);
  if (key == nullptr) throw std::runtime_error("key generation failed");
  return key;
}

// The context names both issuer and subject, so values such as "hash" and "keyid" can be computed
// from those certificates. With no config database, `value` must be a literal extension string.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) throw std::runtime_error("bad extension " + value);
  // X509_add_ext stores a copy, so the local extension is freed right after.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Builds an unsigned v3 certificate. The caller adds extensions and signs it afterwards, because
// the signature has to cover them.
X509* make_cert(const std::string& cn, EVP_PKEY* subject_key, X509* issuer, EVP_PKEY* issuer_key) {
  X509* cert = X509_new();
  // Version fields count from zero, so 2 means X.509 v3, which extensions need.
  X509_set_version(cert, 2);
  uint64_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  // A random 64-bit value shifted right by two gives a nonnegative serial below 2^62, so
  // certificates issued in one run differ.
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert), serial >> 2);
  // Valid from now minus 3600 s to now plus 86400 s, so a peer whose clock runs up to an hour
  // behind still accepts the certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, subject_key);
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_subject_name(cert, name);
  // With no issuer, the certificate names itself as issuer, which makes it self-signed.
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  // X509_set_subject_name copied the name, so the local one can be freed here even though it was
  // also used as the issuer name above.
  X509_NAME_free(name);
  (void)issuer_key;
  return cert;
}

// BIO_get_mem_data points into the BIO's own buffer, so the text is copied into a string before
// the BIO is freed.
std::string cert_to_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

std::string key_to_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // The null cipher and null password write the key unencrypted, so readers need no passphrase.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

// Combined with the process id in the file name, this keeps every path distinct across calls and
// across test processes that share a temporary directory.
std::atomic<int> g_file_counter{0};

}  // namespace

// Owns the CA's key and certificate, freed together when the TestCa goes away; `pem` is cached
// once, at construction.
struct TestCa::Impl {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string pem;
  ~Impl() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TestCa::TestCa(const std::string& common_name, KeyKind kind) : impl_(std::make_unique<Impl>()) {
  impl_->key = make_key(kind);
  // The key is both subject and issuer key, since a root signs itself.
  impl_->cert = make_cert(common_name, impl_->key, nullptr, impl_->key);
  add_ext(impl_->cert, impl_->cert, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(impl_->cert, impl_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  // The subject key identifier is what each issued leaf's "keyid" authority identifier refers back
  // to.
  add_ext(impl_->cert, impl_->cert, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers every extension added above.
  if (X509_sign(impl_->cert, impl_->key, EVP_sha256()) == 0) throw std::runtime_error("CA signing");
  impl_->pem = cert_to_pem(impl_->cert);
}

TestCa::~TestCa() = default;

const std::string& TestCa::cert_pem() const { return impl_->pem; }

PemPair TestCa::issue(const std::string& common_name, const std::vector<std::string>& dns_names,
                      const std::vector<std::string>& ip_addresses, KeyKind kind) const {
  EVP_PKEY* key = make_key(kind);
  X509* cert = make_cert(common_name, key, impl_->cert, impl_->key);
  add_ext(cert, impl_->cert, NID_basic_constraints, "critical,CA:FALSE");
  // RSA keys also get keyEncipherment, as used by RSA key exchange; EC keys only sign.
  add_ext(cert, impl_->cert, NID_key_usage,
          kind == KeyKind::EcP256 ? "critical,digitalSignature"
                                  : "critical,digitalSignature,keyEncipherment");
  add_ext(cert, impl_->cert, NID_ext_key_usage, "serverAuth");
  add_ext(cert, impl_->cert, NID_authority_key_identifier, "keyid");
  std::string sans;
  for (const auto& dns : dns_names) sans += (sans.empty() ? "" : ",") + std::string("DNS:") + dns;
  for (const auto& ip : ip_addresses) sans += (sans.empty() ? "" : ",") + std::string("IP:") + ip;
  if (!sans.empty()) add_ext(cert, impl_->cert, NID_subject_alt_name, sans);
  // Signed with the CA's key, not the leaf's, so the chain checks against `cert_pem()`.
  if (X509_sign(cert, impl_->key, EVP_sha256()) == 0) throw std::runtime_error("leaf signing");
  PemPair out{cert_to_pem(cert), key_to_pem(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// The content is written in binary mode and truncated, so PEM text is stored byte for byte.
std::string write_temp_file(const std::string& name, const std::string& content) {
  const std::string path = ::testing::TempDir() + "orrery_" + std::to_string(getpid()) + "_" +
                           std::to_string(g_file_counter++) + "_" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return path;
}

// Port 0 lets the kernel pick a free port, and getsockname reads it back into `port_`. The backlog
// of 1 matches the single connection served.
LoopbackTlsServer::LoopbackTlsServer(TlsServerOptions options) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 1) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  BIO* cert_bio = BIO_new_mem_buf(options.identity.cert_pem.data(),
                                  static_cast<int>(options.identity.cert_pem.size()));
  BIO* key_bio = BIO_new_mem_buf(options.identity.key_pem.data(),
                                 static_cast<int>(options.identity.key_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  // A zero version or an empty suite string leaves that library default untouched. Any failing
  // step rejects the whole set of options.
  const bool ok =
      cert != nullptr && key != nullptr && SSL_CTX_use_certificate(ctx, cert) == 1 &&
      SSL_CTX_use_PrivateKey(ctx, key) == 1 &&
      (options.min_version == 0 || SSL_CTX_set_min_proto_version(ctx, options.min_version) == 1) &&
      (options.max_version == 0 || SSL_CTX_set_max_proto_version(ctx, options.max_version) == 1) &&
      (options.tls13_suites.empty() ||
       SSL_CTX_set_ciphersuites(ctx, options.tls13_suites.c_str()) == 1) &&
      (options.tls12_ciphers.empty() ||
       SSL_CTX_set_cipher_list(ctx, options.tls12_ciphers.c_str()) == 1);
  // The context took its own references to the certificate and key, so the locally parsed copies
  // and their BIOs are released whatever `ok` says.
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  if (!ok) {
    SSL_CTX_free(ctx);
    throw std::runtime_error("bad server options");
  }
  // Ownership of `ctx` passes to the thread, which frees it in `serve`. The lambda keeps `this`,
  // which is why the destructor joins before anything is torn down.
  thread_ = std::thread([this, ctx] { serve(ctx); });
}

// Runs on the worker thread only. Every blocking step is bounded: the poll for a client, and the
// socket's read and write timeouts, which SSL_accept runs under.
void LoopbackTlsServer::serve(void* raw_ctx) {
  SSL_CTX* ctx = static_cast<SSL_CTX*>(raw_ctx);
  pollfd pfd{listen_fd_, POLLIN, 0};
  // If no client arrives within 10000 ms, the server skips the handshake and `handshake_ok_` stays
  // false.
  if (::poll(&pfd, 1, 10000) == 1) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      timeval tv{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        // Set before "ok" is written. Readers see it only after joining the thread, and that join
        // orders the write before their read.
        handshake_ok_ = true;
        SSL_write(ssl, "ok", 2);
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(fd);
    }
  }
  // Clears this thread's OpenSSL error queue, so failed handshakes leave nothing behind on it.
  ERR_clear_error();
  SSL_CTX_free(ctx);
}

// Joining first makes the flag final; later calls skip the join and return the same value.
bool LoopbackTlsServer::handshake_succeeded() {
  if (thread_.joinable()) thread_.join();
  return handshake_ok_;
}

// Joins before closing the listening socket, so `serve` never polls a closed or reused descriptor.
// This can wait up to about the 10 s poll plus the socket timeouts.
LoopbackTlsServer::~LoopbackTlsServer() {
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

}  // namespace orrery::test_support

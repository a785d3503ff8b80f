/*
 * Builds a store of trusted root certificates from PEM files and directories, and applies a TLS
 * client configuration to OpenSSL contexts and connections. `Loader` owns an `X509_STORE` while
 * `load_file` and `load_directory` feed it in any order; `finish`, called once, hands the store to
 * a `RootStore` along with counts of distinct and unusable certificates and the read errors.
 * `load_system_roots` picks its sources from `SSL_CERT_FILE`/`SSL_CERT_DIR` or the first bundle
 * that exists. `configure_ssl_ctx` sets the protocol range, algorithms, options, roots and
 * verification on a context, and `configure_connection` adds the per-connection name or IP check.
 */
#include "platform/crypto/tls_client_config.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "platform/crypto/openssl_detail.h"

namespace orrery::platform::crypto {

namespace {

// A block runs from a begin marker to the first end marker after it, both markers included.
constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

// Bundle files of the common Linux distributions; the first that exists is
// the system's trust store.
constexpr std::array<const char*, 5> kSystemBundles = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Alpine
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
    "/etc/ssl/ca-bundle.pem",                             // openSUSE
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // CentOS
    "/etc/ssl/cert.pem",
};
// Read only when none of the bundle files above is a regular file.
constexpr const char* kSystemDirectory = "/etc/ssl/certs";

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// Until `finish`, `store_` is owned here. Once it is null (after `finish`, or when
// `X509_STORE_new` failed), `add_block` counts every certificate as unparsable.
class Loader {
 public:
  Loader() : store_(X509_STORE_new()) {}

  void load_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      errors_.push_back(fmt::format("could not read {}: {}", path, std::strerror(errno)));
      return;
    }
    // The whole file is read before any block is parsed. A read failure records one error for the
    // file and adds none of its certificates.
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
      errors_.push_back(fmt::format("could not read {}: {}", path, std::strerror(errno)));
      return;
    }
    add_pem_text(text.str());
  }

  void load_directory(const std::string& path) {
    std::error_code ec;
    std::filesystem::directory_iterator it(path, ec);
    if (ec) {
      errors_.push_back(fmt::format("could not read directory {}: {}", path, ec.message()));
      return;
    }
    std::vector<std::string> files;
    // An error while advancing ends the loop with `ec` set. Entries whose type cannot be read are
    // skipped without an error.
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      std::error_code type_ec;
      if (it->is_regular_file(type_ec)) files.push_back(it->path().string());
    }
    if (ec) errors_.push_back(fmt::format("could not read directory {}: {}", path, ec.message()));
    // Sorting makes the load order the same on every run, whatever order the directory lists its
    // entries in.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) load_file(file);
  }

  RootStoreLoad finish() {
    // Drops queued OpenSSL errors left over from loading so they don't reach later callers on this
    // thread.
    ERR_clear_error();
    auto impl = std::make_unique<RootStore::Impl>();
    impl->store.reset(store_);
    // Counts distinct certificates the store accepted; duplicates and refused ones are not
    // included.
    impl->count = digests_.size();
    store_ = nullptr;
    RootStoreLoad result;
    result.roots = std::make_shared<const RootStore>(std::move(impl));
    result.unparsable = unparsable_;
    result.errors = std::move(errors_);
    return result;
  }

  ~Loader() { X509_STORE_free(store_); }

 private:
  // Every "CERTIFICATE" block of a PEM text, each parsed on its own so that a
  // broken one does not hide the ones after it.
  void add_pem_text(std::string_view text) {
    std::size_t pos = 0;
    // If the last begin marker has no end marker, it counts as one unparsable certificate and
    // scanning stops. For example, "BEGIN…END BEGIN…" adds the first and counts the second.
    while ((pos = text.find(kBegin, pos)) != std::string_view::npos) {
      const std::size_t end = text.find(kEnd, pos + kBegin.size());
      if (end == std::string_view::npos) {
        ++unparsable_;
        return;
      }
      const std::string_view block = text.substr(pos, end + kEnd.size() - pos);
      pos = end + kEnd.size();
      add_block(block);
    }
  }

  void add_block(std::string_view block) {
    std::unique_ptr<BIO, BioFree> bio(
        BIO_new_mem_buf(block.data(), static_cast<int>(block.size())));
    std::unique_ptr<X509, X509Free> cert(
        bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    // A certificate whose public key cannot be decoded is rejected here rather than later during
    // verification.
    if (!cert || !X509_get0_pubkey(cert.get())) {
      ++unparsable_;
      ERR_clear_error();
      return;
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    if (X509_digest(cert.get(), EVP_sha256(), digest.data(), &len) != 1) {
      ++unparsable_;
      ERR_clear_error();
      return;
    }
    std::string key(reinterpret_cast<const char*>(digest.data()), len);
    // A duplicate, identified by its SHA-256 digest, is skipped silently and is not counted as
    // unparsable.
    if (digests_.count(key) != 0) return;
    if (store_ == nullptr || X509_STORE_add_cert(store_, cert.get()) != 1) {
      ++unparsable_;
      ERR_clear_error();
      return;
    }
    // The digest is recorded only after the store accepts the certificate, so a refused copy that
    // appears again is tried again and counted again.
    digests_.insert(std::move(key));
  }

  X509_STORE* store_;
  std::set<std::string> digests_;
  std::size_t unparsable_ = 0;
  std::vector<std::string> errors_;
};

// Splits on ':' and drops empty pieces. Tracing "a::b:": "a" is kept, the empty piece at index 2
// is skipped, "b" is kept, and the final empty piece is skipped. The `<=` bound lets the last
// piece be read.
std::vector<std::string> split_directories(std::string_view list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t end = std::min(list.find(':', start), list.size());
    if (end > start) out.emplace_back(list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// An empty variable is treated the same as an unset one.
const char* non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

RootStore::RootStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RootStore::~RootStore() = default;
std::size_t RootStore::size() const { return impl_->count; }

RootStoreLoad load_roots(const std::vector<std::string>& files,
                         const std::vector<std::string>& directories) {
  Loader loader;
  for (const auto& file : files) loader.load_file(file);
  for (const auto& dir : directories) loader.load_directory(dir);
  return loader.finish();
}

RootStoreLoad load_system_roots() {
  const char* env_file = non_empty_env("SSL_CERT_FILE");
  const char* env_dir = non_empty_env("SSL_CERT_DIR");
  std::vector<std::string> files;
  std::vector<std::string> dirs;
  // If either variable is set, only the environment sources are used and the system bundles are
  // ignored. For example, setting only `SSL_CERT_DIR` loads no file at all.
  if (env_file != nullptr || env_dir != nullptr) {
    if (env_file != nullptr) files.emplace_back(env_file);
    if (env_dir != nullptr) dirs = split_directories(env_dir);
    return load_roots(files, dirs);
  }
  std::error_code ec;
  for (const char* bundle : kSystemBundles) {
    // An error while checking a path counts as the file not being present; only the first match is
    // loaded.
    if (std::filesystem::is_regular_file(bundle, ec)) {
      files.emplace_back(bundle);
      break;
    }
  }
  if (files.empty()) dirs.emplace_back(kSystemDirectory);
  return load_roots(files, dirs);
}

// Returns the earliest queued error's text and discards the rest; `fallback` is used when the
// queue is empty.
std::string take_openssl_error(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return std::string(buf.data());
}

Status configure_ssl_ctx(SSL_CTX* ctx, const TlsClientConfig::Impl& config) {
  // Clears the queue first so that a failure message comes from this call. Each step stops at its
  // first failure.
  ERR_clear_error();
  auto fail = [](std::string_view what) { return Error(take_openssl_error(what)); };
  if (SSL_CTX_set_min_proto_version(ctx, config.min_version) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, config.max_version) != 1) {
    return fail("unsupported protocol versions");
  }
  if (SSL_CTX_set_ciphersuites(ctx, config.algorithms.tls13_suites.c_str()) != 1) {
    return fail("unsupported TLS 1.3 cipher suites");
  }
  if (SSL_CTX_set_cipher_list(ctx, config.algorithms.tls12_ciphers.c_str()) != 1) {
    return fail("unsupported TLS 1.2 cipher suites");
  }
  if (SSL_CTX_set1_groups_list(ctx, config.algorithms.groups.c_str()) != 1) {
    return fail("unsupported key-exchange groups");
  }
  if (SSL_CTX_set1_sigalgs_list(ctx, config.algorithms.signature_algorithms.c_str()) != 1) {
    return fail("unsupported signature algorithms");
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // With no store, the context keeps its own certificate store.
  if (config.store != nullptr) SSL_CTX_set1_cert_store(ctx, config.store);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return ok_status();
}

TlsClientConfig::TlsClientConfig(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsClientConfig::~TlsClientConfig() = default;

Status TlsClientConfig::apply_to_ssl_ctx(void* ssl_ctx) const {
  if (ssl_ctx == nullptr) return Error("no TLS context to configure");
  return configure_ssl_ctx(static_cast<SSL_CTX*>(ssl_ctx), *impl_);
}

Status TlsClientConfig::configure_connection(void* ssl_ptr, std::string_view host) const {
  auto* ssl = static_cast<SSL*>(ssl_ptr);
  if (ssl == nullptr) return Error("no TLS connection to configure");
  const std::string name(host);
  ERR_clear_error();
  // Parsing is used only to decide whether `host` is an IP literal; the parsed value is freed at
  // once.
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(name.c_str());
  const bool is_ip = ip != nullptr;
  ASN1_OCTET_STRING_free(ip);
  ERR_clear_error();
  if (is_ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1) {
      return Error(take_openssl_error("invalid IP address"));
    }
  } else {
    // For a host name, both the server name indication and the certificate name check must be set.
    if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1 || SSL_set1_host(ssl, name.c_str()) != 1) {
      return Error(take_openssl_error("invalid host name"));
    }
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  return ok_status();
}

std::size_t TlsClientConfig::root_count() const { return impl_->root_count; }

std::vector<TlsVersion> TlsClientConfig::versions() const {
  std::vector<TlsVersion> out;
  if (impl_->max_version >= TLS1_3_VERSION) out.push_back(TlsVersion::Tls13);
  if (impl_->min_version <= TLS1_2_VERSION) out.push_back(TlsVersion::Tls12);
  return out;
}

}  // namespace orrery::platform::crypto

// Private-key reading on OpenSSL 3. Encrypted PKCS#8 is decrypted here rather
// than by PKCS8_decrypt: that function runs whatever scheme the file names
// (PBES1, 3DES, RC2) and caps scrypt at 32 MB, so the scheme is checked
// against our allow-list first and the key is then derived and decrypted
// step by step.

#include "platform/crypto/private_key_loader.h"

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/objects.h>
#include <openssl/params.h>
#include <openssl/x509.h>

#include <array>
#include <climits>
#include <memory>
#include <optional>

#include "platform/text/base64.h"

namespace orrery::platform::crypto {

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

SecretBytes::~SecretBytes() {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

namespace {

// Our own description of a fault. The OpenSSL error queue is dropped: its
// entries can describe the decrypted bytes.
Error key_error(std::string message) {
  ERR_clear_error();
  return Error(std::move(message));
}

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

using SigPtr = Owned<X509_SIG, X509_SIG_free>;
using Pbe2Ptr = Owned<PBE2PARAM, PBE2PARAM_free>;
using Pbkdf2Ptr = Owned<PBKDF2PARAM, PBKDF2PARAM_free>;
using ScryptPtr = Owned<SCRYPT_PARAMS, SCRYPT_PARAMS_free>;
using KdfPtr = Owned<EVP_KDF, EVP_KDF_free>;
using KdfCtxPtr = Owned<EVP_KDF_CTX, EVP_KDF_CTX_free>;
using CipherPtr = Owned<EVP_CIPHER, EVP_CIPHER_free>;
using CipherCtxPtr = Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using P8Ptr = Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
using PkeyPtr = Owned<EVP_PKEY, EVP_PKEY_free>;

// A name for an algorithm identifier in messages: OpenSSL's long name when
// it knows the OID, else the dotted OID.
std::string algorithm_name(const ASN1_OBJECT* oid) {
  const int nid = OBJ_obj2nid(oid);
  if (nid != NID_undef) {
    if (const char* name = OBJ_nid2ln(nid)) return name;
  }
  std::array<char, 128> buffer{};
  if (OBJ_obj2txt(buffer.data(), static_cast<int>(buffer.size()), oid, 1) > 0) {
    return buffer.data();
  }
  return "an unknown algorithm";
}

// White space allowed around a PEM document and at its line ends.
bool is_pem_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim_pem_space(std::string_view text) {
  while (!text.empty() && is_pem_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_pem_space(text.back())) text.remove_suffix(1);
  return text;
}

// The label of "-----{word} {label}-----", if `line` has that form.
std::optional<std::string_view> pem_boundary_label(std::string_view line, std::string_view word) {
  constexpr std::string_view kDashes = "-----";
  if (!line.starts_with(kDashes) || !line.ends_with(kDashes)) return std::nullopt;
  line.remove_prefix(kDashes.size());
  if (!line.starts_with(word) || line.size() < word.size() + 1 + kDashes.size()) {
    return std::nullopt;
  }
  line.remove_prefix(word.size());
  if (line.front() != ' ') return std::nullopt;
  line.remove_prefix(1);
  line.remove_suffix(kDashes.size());
  return line;
}

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

// An ASN.1 INTEGER that must be positive and fit `max`.
std::optional<uint64_t> positive_integer(const ASN1_INTEGER* value, uint64_t max) {
  uint64_t out = 0;
  if (value == nullptr || ASN1_INTEGER_get_uint64(&out, value) != 1 || out == 0 || out > max) {
    return std::nullopt;
  }
  return out;
}

struct CipherChoice {
  const char* name;
  std::size_t key_length;
};

std::optional<CipherChoice> allowed_cipher(int nid) {
  switch (nid) {
    case NID_aes_128_cbc: return CipherChoice{"AES-128-CBC", 16};
    case NID_aes_192_cbc: return CipherChoice{"AES-192-CBC", 24};
    case NID_aes_256_cbc: return CipherChoice{"AES-256-CBC", 32};
    default: return std::nullopt;
  }
}

// The digest of a PBKDF2 pseudo-random function: HMAC with SHA-1 or SHA-2.
const char* allowed_prf_digest(int nid) {
  switch (nid) {
    case NID_hmacWithSHA1: return "SHA1";
    case NID_hmacWithSHA224: return "SHA224";
    case NID_hmacWithSHA256: return "SHA256";
    case NID_hmacWithSHA384: return "SHA384";
    case NID_hmacWithSHA512: return "SHA512";
    case NID_hmacWithSHA512_224: return "SHA512-224";
    case NID_hmacWithSHA512_256: return "SHA512-256";
    default: return nullptr;
  }
}

// The salt of a key derivation: an OCTET STRING.
std::optional<std::span<const uint8_t>> octet_salt(const ASN1_STRING* salt) {
  if (salt == nullptr || ASN1_STRING_type(salt) != V_ASN1_OCTET_STRING) return std::nullopt;
  return std::span<const uint8_t>(ASN1_STRING_get0_data(salt),
                                  static_cast<std::size_t>(ASN1_STRING_length(salt)));
}

// A key derivation ready to run: the KDF's name and its parameters.
struct Derivation {
  std::string kdf;
  std::span<const uint8_t> salt;
  // PBKDF2
  std::string digest;
  uint64_t iterations = 0;
  // scrypt
  uint64_t n = 0;
  uint64_t r = 0;
  uint64_t p = 0;
};

// Reads the key-derivation half of PBES2 parameters, checking it against the
// allow-list. `key_length` is the cipher's; a length the file states must
// agree with it. The parameter objects are kept in `pbkdf2`/`scrypt` because
// `Derivation::salt` points into them.
Result<Derivation> read_derivation(const X509_ALGOR* keyfunc, std::size_t key_length,
                                   Pbkdf2Ptr& pbkdf2, ScryptPtr& scrypt) {
  const int nid = OBJ_obj2nid(keyfunc->algorithm);
  Derivation d;
  if (nid == NID_id_pbkdf2) {
    pbkdf2.reset(static_cast<PBKDF2PARAM*>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), keyfunc->parameter)));
    if (!pbkdf2) return key_error("the PBKDF2 parameters are malformed");
    const ASN1_STRING* salt = pbkdf2->salt != nullptr && pbkdf2->salt->type == V_ASN1_OCTET_STRING
                                  ? pbkdf2->salt->value.octet_string
                                  : nullptr;
    auto salt_bytes = octet_salt(salt);
    if (!salt_bytes) return key_error("the PBKDF2 salt is not an octet string");
    auto iterations = positive_integer(pbkdf2->iter, INT_MAX);
    if (!iterations) return key_error("the PBKDF2 iteration count is out of range");
    if (pbkdf2->keylength != nullptr &&
        positive_integer(pbkdf2->keylength, INT_MAX) != std::optional<uint64_t>(key_length)) {
      return key_error("the PBKDF2 key length does not match the cipher");
    }
    const int prf = pbkdf2->prf != nullptr ? OBJ_obj2nid(pbkdf2->prf->algorithm) : NID_hmacWithSHA1;
    const char* digest = allowed_prf_digest(prf);
    if (digest == nullptr) {
      return key_error(fmt::format("unsupported PBKDF2 pseudo-random function: {}",
                                   algorithm_name(pbkdf2->prf->algorithm)));
    }
    d.kdf = "PBKDF2";
    d.salt = *salt_bytes;
    d.digest = digest;
    d.iterations = *iterations;
    return d;
  }
  if (nid == NID_id_scrypt) {
    scrypt.reset(static_cast<SCRYPT_PARAMS*>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(SCRYPT_PARAMS), keyfunc->parameter)));
    if (!scrypt) return key_error("the scrypt parameters are malformed");
    auto salt_bytes = octet_salt(scrypt->salt);
    if (!salt_bytes) return key_error("the scrypt salt is not an octet string");
    auto n = positive_integer(scrypt->costParameter, UINT64_MAX);
    auto r = positive_integer(scrypt->blockSize, UINT32_MAX);
    auto p = positive_integer(scrypt->parallelizationParameter, UINT32_MAX);
    if (!n || !r || !p) return key_error("the scrypt cost parameters are out of range");
    if (scrypt->keyLength != nullptr &&
        positive_integer(scrypt->keyLength, INT_MAX) != std::optional<uint64_t>(key_length)) {
      return key_error("the scrypt key length does not match the cipher");
    }
    d.kdf = "SCRYPT";
    d.salt = *salt_bytes;
    d.n = *n;
    d.r = *r;
    d.p = *p;
    return d;
  }
  return key_error(
      fmt::format("unsupported PBES2 key derivation: {}", algorithm_name(keyfunc->algorithm)));
}

Result<SecretBytes> derive_key(const Derivation& d, std::string_view passphrase,
                               std::size_t key_length) {
  KdfPtr kdf(EVP_KDF_fetch(nullptr, d.kdf.c_str(), nullptr));
  if (!kdf) return key_error(fmt::format("the {} key derivation is not available", d.kdf));
  KdfCtxPtr ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return key_error("the key derivation could not be set up");

  // OSSL_PARAM wants mutable pointers; nothing writes through them.
  auto* pass = const_cast<char*>(passphrase.data());
  auto* salt = const_cast<uint8_t*>(d.salt.data());
  uint64_t n = d.n;
  uint32_t r = static_cast<uint32_t>(d.r);
  uint32_t p = static_cast<uint32_t>(d.p);
  uint64_t max_memory = kScryptMaxMemoryBytes;
  uint64_t iterations = d.iterations;
  // SP 800-132 lower bounds are for new keys; a key file made with a short
  // salt must still read.
  int pkcs5 = 1;
  std::vector<OSSL_PARAM> params;
  params.push_back(
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, pass, passphrase.size()));
  params.push_back(OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt, d.salt.size()));
  if (d.kdf == "PBKDF2") {
    params.push_back(OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST,
                                                      const_cast<char*>(d.digest.c_str()), 0));
    params.push_back(OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iterations));
    params.push_back(OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5));
  } else {
    params.push_back(OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n));
    params.push_back(OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r));
    params.push_back(OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p));
    params.push_back(OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &max_memory));
  }
  params.push_back(OSSL_PARAM_construct_end());

  std::vector<uint8_t> key(key_length);
  if (EVP_KDF_derive(ctx.get(), key.data(), key.size(), params.data()) != 1) {
    SecretBytes wipe(std::move(key));
    if (d.kdf == "SCRYPT") {
      return key_error(
          "the scrypt parameters are invalid or need more memory than allowed for key loading");
    }
    return key_error("the PBKDF2 key derivation failed");
  }
  return SecretBytes(std::move(key));
}

Result<SecretBytes> cbc_decrypt(const CipherChoice& cipher_choice, const SecretBytes& key,
                                std::span<const uint8_t> iv, std::span<const uint8_t> ciphertext) {
  CipherPtr cipher(EVP_CIPHER_fetch(nullptr, cipher_choice.name, nullptr));
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!cipher || !ctx) return key_error(fmt::format("{} is not available", cipher_choice.name));
  if (ciphertext.empty() || ciphertext.size() % 16 != 0 || ciphertext.size() > INT_MAX - 16) {
    return key_error("the encrypted key is not a whole number of cipher blocks");
  }
  if (EVP_DecryptInit_ex2(ctx.get(), cipher.get(), key.bytes().data(), iv.data(), nullptr) != 1) {
    return key_error("the cipher could not be set up");
  }
  std::vector<uint8_t> plain(ciphertext.size() + 16);
  int written = 0;
  int last = 0;
  const bool ok = EVP_DecryptUpdate(ctx.get(), plain.data(), &written, ciphertext.data(),
                                    static_cast<int>(ciphertext.size())) == 1 &&
                  EVP_DecryptFinal_ex(ctx.get(), plain.data() + written, &last) == 1;
  if (!ok) {
    SecretBytes wipe(std::move(plain));
    return key_error("wrong passphrase or damaged key (the decrypted data is not padded)");
  }
  plain.resize(static_cast<std::size_t>(written) + static_cast<std::size_t>(last));
  return SecretBytes(std::move(plain));
}

}  // namespace

Result<PemDocument> parse_pem(std::string_view text) {
  text = trim_pem_space(text);
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  if (lines.empty()) return key_error("the key text is empty");
  const auto label = pem_boundary_label(lines.front(), "BEGIN");
  if (!label) return key_error("the key text does not start with a PEM begin line");
  if (lines.size() < 2) return key_error("the PEM document has no end line");
  const auto end_label = pem_boundary_label(lines.back(), "END");
  if (!end_label || *end_label != *label) {
    return key_error("the PEM document does not end with the end line of its label");
  }
  std::string body;
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    for (char c : lines[i]) {
      if (!is_base64_char(c)) {
        OPENSSL_cleanse(body.data(), body.size());
        return key_error(fmt::format("line {} of the PEM document is not Base64", i + 1));
      }
    }
    body += lines[i];
  }
  auto der = text::base64_decode(body);
  OPENSSL_cleanse(body.data(), body.size());
  if (!der.ok()) {
    return key_error(
        fmt::format("the PEM body is not canonical Base64: {}", der.error().display()));
  }
  PemDocument document;
  document.label = std::string(*label);
  document.der = SecretBytes(std::vector<uint8_t>(der->begin(), der->end()));
  OPENSSL_cleanse(der->data(), der->size());
  return document;
}

Result<SecretBytes> decrypt_pkcs8(std::span<const uint8_t> der, std::string_view passphrase) {
  if (der.size() > LONG_MAX) return key_error("the encrypted key is too large");
  const unsigned char* cursor = der.data();
  SigPtr sig(d2i_X509_SIG(nullptr, &cursor, static_cast<long>(der.size())));
  if (!sig || cursor != der.data() + der.size()) {
    return key_error("the document is not a PKCS#8 EncryptedPrivateKeyInfo");
  }
  const X509_ALGOR* scheme = nullptr;
  const ASN1_OCTET_STRING* encrypted = nullptr;
  X509_SIG_get0(sig.get(), &scheme, &encrypted);
  if (OBJ_obj2nid(scheme->algorithm) != NID_pbes2) {
    return key_error(fmt::format("unsupported key encryption scheme: {} (only PBES2 is accepted)",
                                 algorithm_name(scheme->algorithm)));
  }
  Pbe2Ptr pbe2(static_cast<PBE2PARAM*>(
      ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), scheme->parameter)));
  if (!pbe2 || pbe2->keyfunc == nullptr || pbe2->encryption == nullptr) {
    return key_error("the PBES2 parameters are malformed");
  }
  const auto cipher = allowed_cipher(OBJ_obj2nid(pbe2->encryption->algorithm));
  if (!cipher) {
    return key_error(fmt::format(
        "unsupported PBES2 cipher: {} (AES-128-CBC, AES-192-CBC or AES-256-CBC are accepted)",
        algorithm_name(pbe2->encryption->algorithm)));
  }
  const ASN1_TYPE* iv_param = pbe2->encryption->parameter;
  if (iv_param == nullptr || iv_param->type != V_ASN1_OCTET_STRING ||
      ASN1_STRING_length(iv_param->value.octet_string) != 16) {
    return key_error("the cipher's IV is not a 16-byte octet string");
  }
  const std::span<const uint8_t> iv(ASN1_STRING_get0_data(iv_param->value.octet_string), 16);

  Pbkdf2Ptr pbkdf2;
  ScryptPtr scrypt;
  auto derivation = read_derivation(pbe2->keyfunc, cipher->key_length, pbkdf2, scrypt);
  if (!derivation.ok()) return std::move(derivation).error();
  auto key = derive_key(derivation.value(), passphrase, cipher->key_length);
  if (!key.ok()) return std::move(key).error();
  auto plain = cbc_decrypt(
      *cipher, key.value(), iv,
      std::span<const uint8_t>(ASN1_STRING_get0_data(encrypted),
                               static_cast<std::size_t>(ASN1_STRING_length(encrypted))));
  if (!plain.ok()) return std::move(plain).error();

  // A wrong passphrase passes the padding check about once in 256 tries;
  // the structure check catches those.
  const unsigned char* p8_cursor = plain.value().bytes().data();
  P8Ptr p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p8_cursor, static_cast<long>(plain.value().size())));
  if (!p8 || p8_cursor != plain.value().bytes().data() + plain.value().size()) {
    return key_error("wrong passphrase or damaged key (the decrypted data is not a private key)");
  }
  return std::move(plain).value();
}

Result<SecretBytes> rsa_private_key_from_pkcs8(std::span<const uint8_t> der) {
  if (der.size() > LONG_MAX) return key_error("the key is too large");
  const unsigned char* cursor = der.data();
  P8Ptr p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(der.size())));
  if (!p8 || cursor != der.data() + der.size()) {
    return key_error("the document is not a PKCS#8 PrivateKeyInfo");
  }
  const ASN1_OBJECT* algorithm = nullptr;
  if (PKCS8_pkey_get0(&algorithm, nullptr, nullptr, nullptr, p8.get()) != 1) {
    return key_error("the PKCS#8 PrivateKeyInfo is malformed");
  }
  if (OBJ_obj2nid(algorithm) != NID_rsaEncryption) {
    return key_error(fmt::format("unsupported key algorithm: {} (only RSA keys are accepted)",
                                 algorithm_name(algorithm)));
  }
  PkeyPtr pkey(EVP_PKCS82PKEY(p8.get()));
  if (!pkey) return key_error("the RSA private key is malformed");
  unsigned char* out = nullptr;
  const int length = i2d_PrivateKey(pkey.get(), &out);
  if (length <= 0) return key_error("the RSA private key could not be encoded");
  std::vector<uint8_t> pkcs1(out, out + length);
  OPENSSL_clear_free(out, static_cast<std::size_t>(length));
  ERR_clear_error();
  return SecretBytes(std::move(pkcs1));
}

}  // namespace orrery::platform::crypto

/*
 * Checks a key-pair JWT in a fixed order and returns the first failure as text, or none when all
 * checks pass. The order is: the three-part shape, the header's alg and typ, the required claims,
 * the key registered under "sub", "iss" against that key's fingerprint, the RS256 signature, and
 * finally the times. The PEM key is parsed again on each call. The OpenSSL objects are held only
 * for the length of a call, so the code keeps no state between calls.
 */
#include "keypair_jwt.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/json.hpp>
#include <memory>

#include "codec.h"

namespace orrery::local_service {
namespace {

// Clocks of client and service may disagree by this much.
constexpr int64_t kClockSkewMs = 60'000;
// Clients sign tokens valid for 59 minutes; longer ones are refused.
constexpr int64_t kMaxLifetimeMs = 3'600'000;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The memory BIO reads pem's bytes in place, so it is freed before returning. The result is null
// when the text holds no PEM public key.
PkeyPtr read_public_key(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return nullptr;
  PkeyPtr key(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return key;
}

// Base64 of the SHA-256 of the key's DER SubjectPublicKeyInfo. i2d_PUBKEY allocates `der` because
// it starts null, and OPENSSL_free releases it on both paths.
std::optional<std::string> fingerprint(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key, &der);
  if (length <= 0) return std::nullopt;
  unsigned char digest[32];
  unsigned int digest_length = 0;
  const bool ok = EVP_Digest(der, static_cast<size_t>(length), digest, &digest_length, EVP_sha256(),
                             nullptr) == 1;
  OPENSSL_free(der);
  if (!ok) return std::nullopt;
  return codec::base64_encode(
      std::string_view(reinterpret_cast<const char*>(digest), digest_length));
}

// Verifies SHA-256 over `signed_text` with the key's default signature scheme. Any OpenSSL
// failure, including a bad signature, gives false, and the context is freed on every path.
bool verify_rs256(EVP_PKEY* key, std::string_view signed_text, std::string_view signature) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return false;
  const bool ok =
      EVP_DigestVerifyInit_ex(ctx, nullptr, "SHA256", nullptr, nullptr, key, nullptr) == 1 &&
      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), reinterpret_cast<const unsigned char*>(signed_text.data()),
                       signed_text.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// Null when the part is not valid base64url or not a JSON object. The error_code form of parse
// keeps malformed input from throwing.
std::optional<boost::json::object> json_object_of(std::string_view base64url) {
  const auto text = codec::base64url_decode(base64url);
  if (!text) return std::nullopt;
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(*text, ec);
  if (ec || !value.is_object()) return std::nullopt;
  return value.as_object();
}

// Null both when the member is absent and when it is not a string.
const boost::json::string* string_member(const boost::json::object& object, const char* name) {
  const auto* value = object.if_contains(name);
  return value != nullptr ? value->if_string() : nullptr;
}

// Accepts JSON integers that fit int64_t. A uint64 above INT64_MAX, a double such as 1.5e12, or a
// string is treated as absent.
std::optional<int64_t> integer_member(const boost::json::object& object, const char* name) {
  const auto* value = object.if_contains(name);
  if (value == nullptr) return std::nullopt;
  if (const auto* i = value->if_int64()) return *i;
  if (const auto* u = value->if_uint64(); u != nullptr && *u <= INT64_MAX) {
    return static_cast<int64_t>(*u);
  }
  return std::nullopt;
}

}  // namespace

bool is_public_key_pem(const std::string& pem) { return read_public_key(pem) != nullptr; }

std::optional<std::string> verify_keypair_jwt(std::string_view token,
                                              const std::map<std::string, std::string>& public_keys,
                                              int64_t now_ms) {
  // For "a.b.c", first is 1 and second is 3. A token with two parts, or with four or more parts,
  // is refused here.
  const size_t first = token.find('.');
  const size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return "a key-pair token is a JWT of three parts";
  }
  const auto header = json_object_of(token.substr(0, first));
  if (!header || string_member(*header, "alg") == nullptr ||
      *string_member(*header, "alg") != "RS256" || string_member(*header, "typ") == nullptr ||
      *string_member(*header, "typ") != "JWT") {
    return "the JWT header must name typ JWT and alg RS256";
  }
  // The claims are the text between the two dots. For "a.b.c" this is substr(2, 1), which is "b".
  const auto claims = json_object_of(token.substr(first + 1, second - first - 1));
  if (!claims) return "the JWT claims are not a JSON object";
  const auto* iss = string_member(*claims, "iss");
  const auto* sub = string_member(*claims, "sub");
  const auto iat = integer_member(*claims, "iat");
  const auto exp = integer_member(*claims, "exp");
  if (iss == nullptr || sub == nullptr || !iat || !exp) {
    return "the JWT claims need iss, sub, iat and exp";
  }
  // The key is looked up by "sub". "iss" must then be exactly sub + ".SHA256:" + the Base64
  // fingerprint of that key.
  const auto registered = public_keys.find(std::string(*sub));
  if (registered == public_keys.end()) return "no public key is registered for the JWT's sub";
  PkeyPtr key = read_public_key(registered->second);
  const auto key_fingerprint = key ? fingerprint(key.get()) : std::nullopt;
  if (!key_fingerprint) return "the registered public key cannot be read";
  if (*iss != std::string(*sub) + ".SHA256:" + *key_fingerprint) {
    return "the JWT's iss does not name the registered key's fingerprint";
  }
  const auto signature = codec::base64url_decode(token.substr(second + 1));
  // The signature covers the header and claims parts together with their dot, which is
  // token.substr(0, second).
  if (!signature || !verify_rs256(key.get(), token.substr(0, second), *signature)) {
    return "the JWT signature does not verify with the registered key";
  }
  // The times are checked only after the signature, so the time refusals apply only to genuine
  // tokens. With iat 0 and exp 3,600,001 the lifetime check refuses the token.
  if (*iat > now_ms + kClockSkewMs) return "the JWT was issued in the future";
  if (*exp <= now_ms - kClockSkewMs) return "the JWT has expired";
  if (*exp - *iat > kMaxLifetimeMs) return "the JWT lives longer than an hour";
  return std::nullopt;
}

}  // namespace orrery::local_service

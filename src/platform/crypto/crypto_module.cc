/*
 * Holds the backend-independent parts of the crypto interface: wiping, one-shot digests built on
 * the module's own hasher, and the process-wide OpenSSL module. That module is made with the
 * build's FIPS requirement and initialised exactly once on first use.
 */
#include "platform/crypto/crypto_module.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace orrery::platform::crypto {

namespace {

#if defined(ORRERY_REQUIRE_FIPS) && ORRERY_REQUIRE_FIPS
constexpr bool kBuildRequiresFips = true;
#else
constexpr bool kBuildRequiresFips = false;
#endif

// Any digest length other than N yields the generic module error rather than a partial or
// overflowing copy into the array.
template <std::size_t N>
Result<std::array<uint8_t, N>> one_shot(CryptoModule& module, DigestAlgorithm algorithm,
                                        std::span<const uint8_t> data) {
  auto hasher = module.hasher(algorithm);
  if (!hasher.ok()) return std::move(hasher).error();
  (*hasher)->update(data);
  const std::vector<uint8_t> digest = (*hasher)->finish();
  if (digest.size() != N) return Error(std::string(kModuleErrorText));
  std::array<uint8_t, N> out{};
  std::copy(digest.begin(), digest.end(), out.begin());
  return out;
}

}  // namespace

void secure_wipe(std::span<uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

void secure_wipe(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  // Clearing after the wipe leaves the string empty, so the zeroed bytes are never read as text.
  text.clear();
}

Result<Sha256Digest> CryptoModule::sha256(std::span<const uint8_t> data) {
  return one_shot<32>(*this, DigestAlgorithm::Sha256, data);
}

Result<Md5Digest> CryptoModule::md5(std::span<const uint8_t> data) {
  return one_shot<16>(*this, DigestAlgorithm::Md5, data);
}

bool build_requires_fips() { return kBuildRequiresFips; }

// The static local is initialised once even when threads call this concurrently, so `initialize`
// runs a single time.
CryptoModule& process_module() {
  // Leaked on purpose: objects of other static lifetimes may still use it
  // while the process exits.
  static CryptoModule* const module = [] {
    // `release` drops ownership, so the module is never destroyed.
    CryptoModule* m = make_openssl_module(kBuildRequiresFips).release();
    m->initialize();
    return m;
  }();
  return *module;
}

}  // namespace orrery::platform::crypto

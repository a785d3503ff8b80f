/*
 * Builds test key material with OpenSSL alone and aborts the process through require on any
 * OpenSSL failure, printing OpenSSL's error queue. Keys come from EVP generation, are serialised
 * to DER through der_of and wrapped as PEM by pem_wrap. Encryption takes either the hand-built
 * scrypt path, which assembles the PBES2 ASN.1 structures itself around an AES-256-CBC ciphertext,
 * or OpenSSL's PBKDF2 and PKCS#12 helpers on a parsed PrivateKeyInfo; both end as an X509_SIG
 * encoded under "ENCRYPTED PRIVATE KEY". Signature checks shell out to the openssl program in a
 * temporary directory.
 */
#include "support/test_keys.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace orrery::test_support {

namespace {

// Aborting rather than returning keeps callers free of error paths; the printed queue shows which
// OpenSSL call failed.
void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "test key set-up failed: %s\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

std::string base64(std::string_view bytes) {
  // EVP_EncodeBlock writes 4 characters per started 3-byte group plus a terminating NUL, hence the
  // extra byte; the resize drops the NUL. A 32-byte input needs 45 bytes and yields 44 characters.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

template <class F>
std::string der_of(F&& encode) {
  // With a null output pointer the i2d functions allocate the buffer themselves; it is copied into
  // the string and released with OPENSSL_free.
  unsigned char* out = nullptr;
  const int n = encode(&out);
  require(n > 0, "DER encoding");
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return der;
}

std::string pkcs8_der_of(EVP_PKEY* pkey) {
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(pkey);
  require(p8 != nullptr, "EVP_PKEY2PKCS8");
  std::string der = der_of([&](unsigned char** out) { return i2d_PKCS8_PRIV_KEY_INFO(p8, out); });
  PKCS8_PRIV_KEY_INFO_free(p8);
  return der;
}

std::string der_of_sig(X509_SIG* sig) {
  return der_of([&](unsigned char** out) { return i2d_X509_SIG(sig, out); });
}

PKCS8_PRIV_KEY_INFO* read_p8(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i advances `p` past what it read; only the returned structure is kept.
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  require(p8 != nullptr, "d2i_PKCS8_PRIV_KEY_INFO");
  return p8;
}

std::vector<unsigned char> random_bytes(std::size_t n) {
  std::vector<unsigned char> out(n);
  require(RAND_bytes(out.data(), static_cast<int>(n)) == 1, "RAND_bytes");
  return out;
}

// PBES2 with scrypt, built field by field: OpenSSL's own helpers refuse
// scrypt costs above their default memory ceiling.
X509_SIG* scrypt_encrypt(std::string_view pkcs8_der, std::string_view passphrase, uint64_t n) {
  const uint64_t r = 8;
  const uint64_t p = 1;
  const auto salt = random_bytes(16);
  const auto iv = random_bytes(16);
  unsigned char key[32];
  // The memory ceiling passed here is 4 GiB (4 << 30), far above OpenSSL's default, so large N
  // values derive instead of failing. The 32-byte key matches AES-256.
  require(EVP_PBE_scrypt_ex(passphrase.data(), passphrase.size(), salt.data(), salt.size(), n, r, p,
                            uint64_t{4} << 30, key, sizeof(key), nullptr, nullptr) == 1,
          "scrypt");

  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // CBC padding adds 1 to 16 bytes, so 16 spare bytes always suffice: a 1218-byte key grows to
  // 1232. The resize below keeps only what was written.
  std::vector<unsigned char> ciphertext(pkcs8_der.size() + 16);
  int written = 0;
  int last = 0;
  require(EVP_EncryptInit_ex2(ctx, EVP_aes_256_cbc(), key, iv.data(), nullptr) == 1 &&
              EVP_EncryptUpdate(ctx, ciphertext.data(), &written,
                                reinterpret_cast<const unsigned char*>(pkcs8_der.data()),
                                static_cast<int>(pkcs8_der.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx, ciphertext.data() + written, &last) == 1,
          "AES-256-CBC");
  EVP_CIPHER_CTX_free(ctx);
  ciphertext.resize(static_cast<std::size_t>(written + last));

  // The same salt, N, r and p used for derivation are recorded so a reader can derive the key
  // again.
  SCRYPT_PARAMS* params = SCRYPT_PARAMS_new();
  require(
      params != nullptr &&
          ASN1_OCTET_STRING_set(params->salt, salt.data(), static_cast<int>(salt.size())) == 1 &&
          ASN1_INTEGER_set_uint64(params->costParameter, n) == 1 &&
          ASN1_INTEGER_set_uint64(params->blockSize, r) == 1 &&
          ASN1_INTEGER_set_uint64(params->parallelizationParameter, p) == 1,
      "scrypt parameters");
  PBE2PARAM* pbe2 = PBE2PARAM_new();
  require(pbe2 != nullptr, "PBE2PARAM_new");
  // PBE2PARAM_new comes with a default key function identifier, which is freed before the scrypt
  // identifier replaces it.
  ASN1_OBJECT_free(pbe2->keyfunc->algorithm);
  pbe2->keyfunc->algorithm = OBJ_nid2obj(NID_id_scrypt);
  pbe2->keyfunc->parameter =
      ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(SCRYPT_PARAMS), params, nullptr);
  SCRYPT_PARAMS_free(params);
  ASN1_OCTET_STRING* iv_string = ASN1_OCTET_STRING_new();
  require(ASN1_OCTET_STRING_set(iv_string, iv.data(), static_cast<int>(iv.size())) == 1, "IV");
  // set0 hands iv_string over to the algorithm identifier, so it is not freed here.
  require(X509_ALGOR_set0(pbe2->encryption, OBJ_nid2obj(NID_aes_256_cbc), V_ASN1_OCTET_STRING,
                          iv_string) == 1,
          "cipher identifier");

  X509_SIG* sig = X509_SIG_new();
  X509_ALGOR* scheme = nullptr;
  ASN1_OCTET_STRING* data = nullptr;
  // getm gives pointers into the signature object itself, so the fields below are filled in place.
  X509_SIG_getm(sig, &scheme, &data);
  ASN1_TYPE* packed = ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBE2PARAM), pbe2, nullptr);
  PBE2PARAM_free(pbe2);
  require(packed != nullptr, "PBES2 parameters");
  ASN1_OBJECT_free(scheme->algorithm);
  scheme->algorithm = OBJ_nid2obj(NID_pbes2);
  // The old parameter is freed before `packed` takes its place; the signature then owns it.
  ASN1_TYPE_free(scheme->parameter);
  scheme->parameter = packed;
  require(ASN1_OCTET_STRING_set(data, ciphertext.data(), static_cast<int>(ciphertext.size())) == 1,
          "encrypted data");
  // The derived key is wiped before returning; the caller owns and frees the returned signature.
  OPENSSL_cleanse(key, sizeof(key));
  return sig;
}

X509_SIG* pbes2_pbkdf2_encrypt(PKCS8_PRIV_KEY_INFO* p8, std::string_view passphrase,
                               const EVP_CIPHER* cipher, int prf) {
  auto salt = random_bytes(16);
  // 2048 PBKDF2 iterations with a 16-byte random salt; `prf` selects the HMAC digest by NID.
  X509_ALGOR* algor =
      PKCS5_pbe2_set_iv(cipher, 2048, salt.data(), static_cast<int>(salt.size()), nullptr, prf);
  require(algor != nullptr, "PKCS5_pbe2_set_iv");
  // `algor` passes to the signature (set0); `p8` stays with the caller, who frees it.
  X509_SIG* sig = PKCS8_set0_pbe(passphrase.data(), static_cast<int>(passphrase.size()), p8, algor);
  require(sig != nullptr, "PKCS8_set0_pbe");
  return sig;
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as empty.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace

std::string pem_wrap(std::string_view label, std::string_view der) {
  const std::string body = base64(der);
  std::string pem = "-----BEGIN " + std::string(label) + "-----\n";
  // Base64 text is cut into 64-character lines: 1218 DER bytes give 1624 characters, 25 full lines
  // and one of 24.
  for (std::size_t i = 0; i < body.size(); i += 64) pem += body.substr(i, 64) + "\n";
  pem += "-----END " + std::string(label) + "-----";
  return pem;
}

TestRsaKey make_rsa_key() {
  EVP_PKEY* pkey = EVP_RSA_gen(2048);
  require(pkey != nullptr, "EVP_RSA_gen");
  TestRsaKey key;
  key.pkcs8_der = pkcs8_der_of(pkey);
  key.pkcs8_pem = pem_wrap("PRIVATE KEY", key.pkcs8_der);
  // i2d_PrivateKey on an RSA key writes the PKCS#1 RSAPrivateKey form, which is why the label is
  // "RSA PRIVATE KEY".
  key.pkcs1_pem = pem_wrap("RSA PRIVATE KEY",
                           der_of([&](unsigned char** out) { return i2d_PrivateKey(pkey, out); }));
  key.public_der = der_of([&](unsigned char** out) { return i2d_PUBKEY(pkey, out); });
  key.public_pem = pem_wrap("PUBLIC KEY", key.public_der);
  EVP_PKEY_free(pkey);
  return key;
}

const TestRsaKey& shared_rsa_key() {
  // A function-local static is built once, on the first call, even when several threads call at
  // once.
  static const TestRsaKey key = make_rsa_key();
  return key;
}

std::string ec_pkcs8_pem() {
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  require(pkey != nullptr, "EVP_EC_gen");
  std::string pem = pem_wrap("PRIVATE KEY", pkcs8_der_of(pkey));
  EVP_PKEY_free(pkey);
  return pem;
}

std::string encrypt_pkcs8_pem(std::string_view pkcs8_der, std::string_view passphrase,
                              KeyEncryption scheme, uint64_t scrypt_n) {
  X509_SIG* sig = nullptr;
  // The scrypt path works on the DER bytes directly; every other scheme first parses them into a
  // PrivateKeyInfo, freed after encryption.
  if (scheme == KeyEncryption::ScryptAes256) {
    sig = scrypt_encrypt(pkcs8_der, passphrase, scrypt_n);
  } else {
    PKCS8_PRIV_KEY_INFO* p8 = read_p8(pkcs8_der);
    switch (scheme) {
      case KeyEncryption::Pbkdf2Sha256Aes256:
        sig = pbes2_pbkdf2_encrypt(p8, passphrase, EVP_aes_256_cbc(), NID_hmacWithSHA256);
        break;
      case KeyEncryption::Pbkdf2Sha1Aes192:
        sig = pbes2_pbkdf2_encrypt(p8, passphrase, EVP_aes_192_cbc(), NID_hmacWithSHA1);
        break;
      case KeyEncryption::Pbes2TripleDes:
        sig = pbes2_pbkdf2_encrypt(p8, passphrase, EVP_des_ede3_cbc(), NID_hmacWithSHA256);
        break;
      case KeyEncryption::Pbes1TripleDes: {
        // PKCS#12 PBE takes an 8-byte salt, again with 2048 iterations.
        auto salt = random_bytes(8);
        sig = PKCS8_encrypt(NID_pbe_WithSHA1And3_Key_TripleDES_CBC, nullptr, passphrase.data(),
                            static_cast<int>(passphrase.size()), salt.data(),
                            static_cast<int>(salt.size()), 2048, p8);
        require(sig != nullptr, "PKCS8_encrypt");
        break;
      }
      // Handled in the branch above and never reached here; listed so the switch covers every
      // enumerator.
      case KeyEncryption::ScryptAes256: break;
    }
    PKCS8_PRIV_KEY_INFO_free(p8);
  }
  std::string pem = pem_wrap("ENCRYPTED PRIVATE KEY", der_of_sig(sig));
  X509_SIG_free(sig);
  return pem;
}

std::string openssl_decrypt_pkcs8_pem(std::string_view pem, std::string_view passphrase) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509_SIG* sig = PEM_read_bio_PKCS8(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (sig == nullptr) return {};
  PKCS8_PRIV_KEY_INFO* p8 =
      PKCS8_decrypt(sig, passphrase.data(), static_cast<int>(passphrase.size()));
  X509_SIG_free(sig);
  // Clears the error queue so a failed parse or decrypt leaves no stale entries for a later
  // require to print.
  ERR_clear_error();
  if (p8 == nullptr) return {};
  std::string der = der_of([&](unsigned char** out) { return i2d_PKCS8_PRIV_KEY_INFO(p8, out); });
  PKCS8_PRIV_KEY_INFO_free(p8);
  return der;
}

std::string sha256_base64(std::string_view bytes) {
  unsigned char digest[32];
  unsigned int length = 0;
  require(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) == 1,
          "SHA-256");
  return base64(std::string_view(reinterpret_cast<char*>(digest), length));
}

bool openssl_cli_verifies(std::string_view public_pem, std::string_view data,
                          std::string_view signature) {
  std::string dir_template =
      (std::filesystem::temp_directory_path() / "orrery-verify-XXXXXX").string();
  require(mkdtemp(dir_template.data()) != nullptr, "mkdtemp");
  const std::filesystem::path dir(dir_template);
  // pem_wrap ends without a line feed, so one is added before the file goes to the openssl
  // program.
  write_file(dir / "public.pem", std::string(public_pem) + "\n");
  write_file(dir / "data", data);
  write_file(dir / "signature", signature);
  // Each path is single-quoted for the shell; stdout and stderr both go to the "out" file read
  // below.
  const std::string command = "openssl dgst -sha256 -verify '" + (dir / "public.pem").string() +
                              "' -signature '" + (dir / "signature").string() + "' '" +
                              (dir / "data").string() + "' > '" + (dir / "out").string() + "' 2>&1";
  const int status = std::system(command.c_str());
  const std::string output = slurp(dir / "out");
  // The directory is removed before the result is judged, whether verification passed or not.
  std::filesystem::remove_all(dir);
  // Both a normal zero exit and the "Verified OK" text are required; a status of -1 means the
  // shell could not be run.
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
         output.find("Verified OK") != std::string::npos;
}

}  // namespace orrery::test_support

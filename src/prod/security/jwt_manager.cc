#include "prod/security/jwt_manager.h"

#include "platform/crypto/private_key_loader.h"
#include "platform/json/json_reader.h"
#include "platform/json/json_writer.h"
#include "platform/logging/log.h"
#include "prod/security/secret_file.h"
#include "util/base64.h"
#include "util/helper.h"
#include "util/unicode_text.h"

namespace orrery::prod::security {

namespace {

constexpr const char* kLogTarget = "core::prod::security::jwt";

constexpr std::string_view kJwtHeader = R"({"typ":"JWT","alg":"RS256"})";

using platform::crypto::SecretBytes;
using util::IngestError;

IngestError auth_error(const util::ClientIdentifier& client, std::string message) {
  return IngestError::AuthTokenError{client.to_string(), std::move(message)};
}

// The module's own description of a key-reading failure.
std::string describe(const IngestError& error) {
  if (const auto* fatal = error.get_if<IngestError::Fatal>()) return fatal->message;
  return error.display();
}

// Wipes a text holding key material when the scope ends.
struct WipeOnExit {
  std::string& text;
  ~WipeOnExit() { platform::crypto::secure_wipe(text); }
};

std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string format_base64(std::string_view body) {
  if (body.find('\n') != std::string_view::npos) return std::string(body);
  std::string out;
  out.reserve(body.size() + body.size() / 64);
  for (std::size_t i = 0; i < body.size(); i += 64) {
    if (i > 0) out += '\n';
    out += body.substr(i, 64);
  }
  return out;
}

util::Result<std::string> ensure_pem_format(std::string_view key_text, std::string_view begin,
                                            std::string_view end,
                                            const util::ClientIdentifier& client) {
  const std::string_view trimmed = util::trim_white_space(key_text);
  std::string_view body = trimmed;
  if (trimmed.starts_with(begin) && trimmed.ends_with(end)) {
    const std::size_t begin_at = trimmed.find(begin);
    const std::size_t end_at = trimmed.find(end);
    if (begin_at == std::string_view::npos || end_at == std::string_view::npos ||
        end_at < begin_at + begin.size()) {
      return auth_error(client, "Invalid PEM format: unable to extract base64 data.");
    }
    body = util::trim_white_space(
        trimmed.substr(begin_at + begin.size(), end_at - begin_at - begin.size()));
  }
  std::string formatted = format_base64(body);
  std::string pem;
  pem.reserve(begin.size() + formatted.size() + end.size() + 2);
  pem.append(begin).append(1, '\n').append(formatted).append(1, '\n').append(end);
  platform::crypto::secure_wipe(formatted);
  return pem;
}

JWTManager::JWTManager(util::ClientIdentifier client_identifier, std::string sub, std::string iss,
                       std::string scp,
                       std::shared_ptr<const platform::crypto::PrivateKey> encoding_key)
    : client_identifier_(std::move(client_identifier)),
      sub_(std::move(sub)),
      iss_(std::move(iss)),
      scp_(std::move(scp)),
      encoding_key_(std::move(encoding_key)) {}

util::Result<std::shared_ptr<JWTManager>> JWTManager::new_from_config(
    util::ClientIdentifier client_identifier, const util::Config& config) {
  return new_from_config(std::move(client_identifier), config, platform::crypto::process_module());
}

util::Result<std::shared_ptr<JWTManager>> JWTManager::new_from_config(
    util::ClientIdentifier client_identifier, const util::Config& config,
    platform::crypto::CryptoModule& module) {
  const util::ClientIdentifier& client = client_identifier;

  // 1. The key text.
  std::string key_text;
  WipeOnExit wipe_key_text{key_text};
  if (!config.private_key.empty()) {
    key_text = config.private_key;
  } else {
    ORRERY_LOG_INFO("Reading private key from file: {}", config.private_key_file);
    if (auto failure = read_utf8_file(config.private_key_file, key_text)) {
      return IngestError::fatal("Failed to read private key from file: " + *failure,
                                util::make_error_object(*failure));
    }
  }

  // 2. Identity.
  ORRERY_LOG_INFO("Creating JWTManager with account: {}, user: {}, role: {}", config.account,
                  config.user, config.role.empty() ? std::string("MISSING") : config.role);
  const std::size_t dot = config.account.find('.');
  const std::string account = util::to_upper_full(std::string_view(config.account).substr(0, dot));
  if (dot != std::string::npos) {
    ORRERY_LOG_INFO("Account name contains region suffix, stripped for JWT: '{}' -> '{}'",
                    config.account, account);
  }
  const std::string user = util::to_upper_full(config.user);

  // 3. PEM form.
  const bool encrypted = !config.private_key_passphrase.empty();
  const std::string_view begin = encrypted ? kEncryptedPrivateKeyBegin : kPrivateKeyBegin;
  const std::string_view end = encrypted ? kEncryptedPrivateKeyEnd : kPrivateKeyEnd;
  auto pem = ensure_pem_format(key_text, begin, end, client);
  if (!pem.ok()) return std::move(pem).error();
  WipeOnExit wipe_pem{pem.value()};

  // 4. The RSA private key.
  const std::string failure_prefix =
      encrypted ? "Failed to decrypt private key: " : "Failed to parse private key: ";
  auto document = platform::crypto::parse_pem(pem.value());
  if (!document.ok()) return auth_error(client, failure_prefix + describe(document.error()));
  const std::string_view expected_label = encrypted ? "ENCRYPTED PRIVATE KEY" : "PRIVATE KEY";
  if (document.value().label != expected_label) {
    return auth_error(client, fmt::format("{}the PEM document is not labelled {}", failure_prefix,
                                          expected_label));
  }
  SecretBytes pkcs8;
  if (encrypted) {
    auto decrypted = platform::crypto::decrypt_pkcs8(document.value().der.bytes(),
                                                     config.private_key_passphrase);
    if (!decrypted.ok()) return auth_error(client, failure_prefix + describe(decrypted.error()));
    pkcs8 = std::move(decrypted).value();
  } else {
    pkcs8 = std::move(document.value().der);
  }
  auto pkcs1 = platform::crypto::rsa_private_key_from_pkcs8(pkcs8.bytes());
  if (!pkcs1.ok()) return auth_error(client, failure_prefix + describe(pkcs1.error()));

  // 5. Fingerprint and signing key.
  auto signing_key = module.load_private_key(pkcs1.value().bytes());
  if (!signing_key.ok()) return auth_error(client, "Failed to convert private key to DER");
  auto public_key = signing_key.value()->public_key_der();
  if (!public_key.ok()) {
    return auth_error(
        client, "Failed to convert private key to public key: " + describe(public_key.error()));
  }
  auto digest = module.sha256(public_key.value());
  if (!digest.ok()) {
    return auth_error(client,
                      "Failed to convert private key to public key: " + describe(digest.error()));
  }
  const std::string fingerprint = util::base64_encode(digest.value());
  std::string sub = fmt::format("{}.{}", account, user);
  std::string iss = fmt::format("{}.SHA256:{}", sub, fingerprint);
  std::string scp = config.role.empty() ? std::string() : "session:role:" + config.role;

  ORRERY_LOG_INFO("JWTManager created with account: {}, user: {}", account, user);
  return std::make_shared<JWTManager>(std::move(client_identifier), std::move(sub), std::move(iss),
                                      std::move(scp), std::move(signing_key).value());
}

util::Result<std::string> JWTManager::get_cached_token() {
  auto now = util::get_current_time_since_epoch();
  if (!now.ok()) return std::move(now).error();
  const auto iat = static_cast<uint64_t>(now.value().count() / 1'000'000);
  const uint64_t exp = iat + kJwtLifetimeMillis;

  platform::json::JsonWriter claims(256);
  claims.begin_object().key("iss").string(iss_).key("sub").string(sub_);
  if (!scp_.empty()) claims.key("scp").string(scp_);
  claims.key("iat").number(iat).key("exp").number(exp).end_object();

  std::string token = util::base64url_encode(kJwtHeader);
  token += '.';
  token += util::base64url_encode(claims.str());
  auto signature = encoding_key_->sign_rsa_sha256(as_bytes(token));
  if (!signature.ok()) return auth_error(client_identifier_, "Failed to encode JWT token");
  token += '.';
  token += util::base64url_encode(signature.value());
  return token;
}

util::AuthType JWTManager::get_auth_type() const { return util::AuthType::JWT; }

platform::Task<util::Result<std::string>> JWTManager::refresh_token(AuthRefreshTriggerPayload) {
  co_return get_cached_token();
}

}  // namespace orrery::prod::security

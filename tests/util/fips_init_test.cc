/*
 * Tests the FIPS start-up of the crypto layer and the TLS client configuration it builds. A fake
 * module drives run_fips_setup through each failing step and counts its initialize, provider and
 * install calls. Death tests run fips_initialized in fresh processes because its outcome is stored
 * once per process, and later calls return that same stored outcome. The OpenSSL-backed module is
 * checked for approved-only algorithms. create_fips_tls_config is checked by real handshakes
 * against a loopback server and by loading roots from SSL_CERT_FILE, SSL_CERT_DIR or the host
 * store.
 */
#include "util/fips_init.h"
#include "support/scoped_env.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/logging/log.h"
#include "support/tls_test_server.h"

namespace orrery::util::fips_init {
namespace {

using test::ScopedEnv;

namespace crypto = platform::crypto;
using platform::logging::CaptureForTest;
using platform::logging::Level;
using test_support::KeyKind;
using test_support::LoopbackTlsServer;
using test_support::TestCa;
using test_support::TlsServerOptions;
using test_support::write_temp_file;

// Exact text of the error for a trust store with no usable root; it is compared whole, so a change
// to that message must be matched here.
constexpr const char* kNoCertificates =
    "No certificates found in the system trust store. Ensure the host has a populated OS trust "
    "store (for example the `ca-certificates` package on minimal Linux images), or set "
    "SSL_CERT_FILE / SSL_CERT_DIR.";

class FakeTlsProvider final : public crypto::TlsProvider {
 public:
  FakeTlsProvider(bool approved, std::vector<crypto::TlsCipherSuite> suites)
      : approved_(approved), suites_(std::move(suites)) {}
  bool fips_approved() const override { return approved_; }
  std::vector<crypto::TlsCipherSuite> cipher_suites() const override { return suites_; }
  std::vector<std::string> groups() const override { return {"P-256"}; }
  std::vector<std::string> signature_algorithms() const override {
    return {"ecdsa_secp256r1_sha256"};
  }
  platform::Result<std::shared_ptr<const crypto::TlsClientConfig>> client_config(
      std::shared_ptr<const crypto::RootStore>,
      std::span<const crypto::TlsVersion>) const override {
    return platform::Error("not available in this fake");
  }

 private:
  bool approved_;
  std::vector<crypto::TlsCipherSuite> suites_;
};

// A crypto module whose FIPS facts are set by the test; it counts what the
// set-up asks of it. The cases build their suites in place (emplace_back, or
// a whole list): moving a braced temporary whose name is longer than
// std::string's inline buffer into the vector makes GCC 12 at -O2 warn that
// the string's move reads past the temporary (a false -Warray-bounds).
class FakeModule final : public crypto::CryptoModule {
 public:
  // Reported by fips_required; when false, a failed indicator becomes one warning instead of an
  // error, as the not-required cases show.
  bool required = true;
  bool indicator = true;
  bool provider_approved = true;
  // Both default suites are approved, so an unchanged module passes the suite scan.
  std::vector<crypto::TlsCipherSuite> suites = {{"TLS_AES_256_GCM_SHA384", true},
                                                {"TLS_AES_128_GCM_SHA256", true}};
  // When set, install_default_tls_provider refuses as if another provider were already the
  // default.
  bool default_taken = false;

  // The counters are atomic because the racing start-up test calls into one module from four
  // threads.
  std::atomic<int> initialize_calls{0};
  std::atomic<int> provider_calls{0};
  std::atomic<int> install_calls{0};
  std::shared_ptr<const crypto::TlsProvider> installed;

  void initialize() override { ++initialize_calls; }
  bool fips_required() const override { return required; }
  bool fips_mode() const override { return indicator; }
  std::string_view name() const override { return "TestModule"; }
  platform::Status random_bytes(std::span<uint8_t>) override { return platform::Error("unused"); }
  platform::Result<std::unique_ptr<crypto::Aes256Key>> aes256_key(
      std::span<const uint8_t, 32>) override {
    return platform::Error("unused");
  }
  platform::Result<std::unique_ptr<crypto::Hasher>> hasher(crypto::DigestAlgorithm) override {
    return platform::Error("unused");
  }
  platform::Result<crypto::Sha256Digest> hmac_sha256(std::span<const uint8_t>,
                                                     std::span<const uint8_t>) override {
    return platform::Error("unused");
  }
  platform::Result<std::shared_ptr<const crypto::PrivateKey>> load_private_key(
      std::span<const uint8_t>) override {
    return platform::Error("unused");
  }
  std::shared_ptr<const crypto::TlsProvider> tls_provider() override {
    ++provider_calls;
    // Each call builds a new provider from the current flags and suites, so changes made after a
    // run would show if the steps ran again.
    return std::make_shared<FakeTlsProvider>(provider_approved, suites);
  }
  platform::Status install_default_tls_provider(
      std::shared_ptr<const crypto::TlsProvider> p) override {
    ++install_calls;
    // Refuses when a default was preset and on any second install, so an install count of 1
    // alongside a failure shows the install step was reached.
    if (default_taken || installed) return platform::Error("taken");
    installed = std::move(p);
    return platform::ok_status();
  }
  std::shared_ptr<const crypto::TlsProvider> default_tls_provider() const override {
    return installed;
  }
};

// Returns the message of a Fatal error, or a marker text for any other kind, so a wrong kind fails
// the comparison readably instead of dereferencing null.
std::string fatal_message(const Status& status) {
  const auto* fatal = status.error().get_if<IngestError::Fatal>();
  return fatal != nullptr ? fatal->message : "<not Fatal>";
}

TEST(FipsSetupTest, StepsOnAFakeModule) {
  struct Case {
    std::string name;
    std::function<void(FakeModule&)> arrange;
    std::optional<std::string> message;  // none: success
    int warn_lines;
    int install_calls;
  };
  // A failure at an earlier step (indicator, provider approval or suite scan) leaves install_calls
  // at 0. The not-required cases show the indicator failure turning into one warning while a bad
  // suite still fails.
  const std::vector<Case> cases = {
      {"indicator off", [](FakeModule& m) { m.indicator = false; },
       "AWS-LC FIPS self-test failed: FIPS mode not enabled!", 0, 0},
      {"provider not approved", [](FakeModule& m) { m.provider_approved = false; },
       "The TLS crypto provider is not FIPS-compliant: the crypto module must be built in its "
       "FIPS configuration",
       0, 0},
      {"non-approved suite at position 2",
       [](FakeModule& m) {
         // Appended after the two default suites, so the first non-approved suite sits at index 2
         // and only it is named in the error.
         m.suites.emplace_back("TLS_CHACHA20_POLY1305_SHA256", false);
         m.suites.emplace_back("TLS_RSA_WITH_AES_128_CBC_SHA", false);
       },
       "Global crypto provider contains non-FIPS cipher suite TLS_CHACHA20_POLY1305_SHA256 at "
       "position 2. All cipher suites must be FIPS-validated.",
       0, 0},
      {"non-approved suite first",
       [](FakeModule& m) {
         // Assigning the whole list puts a non-approved suite at index 0; it is reported even
         // though approved suites follow.
         m.suites = {{"TLS_RSA_WITH_RC4_128_MD5", false},
                     {"TLS_AES_256_GCM_SHA384", true},
                     {"TLS_AES_128_GCM_SHA256", true}};
       },
       "Global crypto provider contains non-FIPS cipher suite TLS_RSA_WITH_RC4_128_MD5 at "
       "position 0. All cipher suites must be FIPS-validated.",
       0, 0},
      {"default already installed", [](FakeModule& m) { m.default_taken = true; },
       "The TLS crypto provider cannot be installed as the process-wide default crypto provider: "
       "another provider may already be installed",
       0, 1},
      {"success", [](FakeModule&) {}, std::nullopt, 0, 1},
      {"not required, indicator off",
       [](FakeModule& m) {
         m.required = false;
         m.indicator = false;
       },
       std::nullopt, 1, 1},
      {"not required still checks suites",
       [](FakeModule& m) {
         m.required = false;
         m.suites.emplace_back("TLS_CHACHA20_POLY1305_SHA256", false);
       },
       "Global crypto provider contains non-FIPS cipher suite TLS_CHACHA20_POLY1305_SHA256 at "
       "position 2. All cipher suites must be FIPS-validated.",
       1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModule module;
    c.arrange(module);
    CaptureForTest capture;
    const Status status = run_fips_setup(module);
    // Initialization runs exactly once in every case, whichever step fails.
    EXPECT_EQ(module.initialize_calls.load(), 1);
    if (c.message) {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(fatal_message(status), *c.message);
      EXPECT_EQ(status.error().source(), nullptr);
    } else {
      EXPECT_TRUE(status.ok());
      EXPECT_NE(module.installed, nullptr);
    }
    EXPECT_EQ(module.install_calls.load(), c.install_calls);
    // The WARN count from the set-up's logger must equal the count of all captured lines, so
    // nothing else is logged.
    EXPECT_EQ(capture.count("| WARN | core::util::fips_init"),
              static_cast<std::size_t>(c.warn_lines));
    EXPECT_EQ(capture.lines().size(), static_cast<std::size_t>(c.warn_lines));
  }
}

// Each case below starts a new process: the outcome is kept per process.
class FipsOnceTest : public ::testing::Test {
 protected:
  // The threadsafe style re-runs the test binary for each death-test child instead of forking, so
  // the child starts with no outcome stored by earlier tests in this process.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Prints the verdict on stderr, where EXPECT_EXIT matches it, then leaves with _Exit, which skips
// exit handlers and static destructors. The flush is needed because _Exit does not flush stdio
// buffers.
[[noreturn]] void finish_child(bool ok, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", ok ? "CHILD-OK" : "CHILD-FAILED", detail.c_str());
  std::fflush(stderr);
  std::_Exit(ok ? 0 : 1);
}

TEST_F(FipsOnceTest, SecondStartUpKeepsTheFirstFailureWithoutRunningAgain) {
  // The stored failure is the Fatal error's display text, which begins with "Unexpected failure:",
  // so the matcher checks both the verdict and the start of that text.
  EXPECT_EXIT(
      {
        FakeModule module;
        module.suites.emplace_back("TLS_CHACHA20_POLY1305_SHA256", false);
        // Racing first start-ups: one runs the steps, the others wait for it.
        std::vector<std::thread> threads;
        std::vector<const std::optional<std::string>*> seen(4);
        for (int i = 0; i < 4; ++i) {
          // Each thread records the address of the outcome it got; all four must point at one
          // stored object, and the counters show the steps ran once.
          threads.emplace_back([&, i] { seen[i] = &fips_initialized(module); });
        }
        for (auto& t : threads) t.join();
        const auto& first = *seen[0];
        module.suites.clear();  // a second run would now succeed
        const auto& again = fips_initialized(module);
        const std::string expected =
            IngestError::fatal(
                "Global crypto provider contains non-FIPS cipher suite "
                "TLS_CHACHA20_POLY1305_SHA256 at position 2. All cipher suites must be "
                "FIPS-validated.")
                .display();
        bool ok = module.initialize_calls == 1 && module.provider_calls == 1 && first &&
                  *first == expected && again && *again == expected;
        for (auto* s : seen) ok = ok && s == &first;
        finish_child(ok, first ? *first : "no outcome");
      },
      ::testing::ExitedWithCode(0), "CHILD-OK: Unexpected failure: Global crypto provider");
}

TEST_F(FipsOnceTest, SecondStartUpKeepsTheFirstSuccess) {
  // After a success, turning the indicator off changes nothing: the second call returns the stored
  // success without initializing or installing again.
  EXPECT_EXIT(
      {
        FakeModule module;
        const bool first_ok = !fips_initialized(module).has_value();
        module.indicator = false;  // would fail if it ran again
        const bool second_ok = !fips_initialized(module).has_value();
        finish_child(
            first_ok && second_ok && module.initialize_calls == 1 && module.install_calls == 1,
            "success kept");
      },
      ::testing::ExitedWithCode(0), "CHILD-OK");
}

// A FIPS-requiring module fails at the indicator step here, has no source error (", source: None")
// and leaves no default provider installed.
TEST_F(FipsOnceTest, RequiredFipsModeFailsAtStepOneOnThisHost) {
  // The FIPS requirement is a parameter of the OpenSSL module that the build
  // option sets; here it is set by hand. This host has no fips provider.
  EXPECT_EXIT(
      {
        auto module = crypto::make_openssl_module(/*require_fips=*/true);
        const auto& outcome = fips_initialized(*module);
        const std::string expected =
            IngestError::fatal("AWS-LC FIPS self-test failed: FIPS mode not enabled!").display();
        finish_child(outcome && *outcome == expected && !module->default_tls_provider(),
                     outcome ? *outcome : "no failure");
      },
      ::testing::ExitedWithCode(0),
      "CHILD-OK: Unexpected failure: AWS-LC FIPS self-test failed: FIPS mode not enabled!, "
      "source: None");
}

// Without the requirement, the failed indicator is logged as exactly one WARN line and set-up
// still installs the provider as the default.
TEST_F(FipsOnceTest, NotRequiredPassesWithOneWarnLineAndInstallsTheProvider) {
  EXPECT_EXIT(
      {
        auto module = crypto::make_openssl_module(/*require_fips=*/false);
        CaptureForTest capture;
        const auto& outcome = fips_initialized(*module);
        const auto lines = capture.lines();
        finish_child(!outcome && lines.size() == 1 &&
                         lines[0].find("| WARN | core::util::fips_init") != std::string::npos &&
                         lines[0].find("does not require FIPS mode") != std::string::npos &&
                         module->default_tls_provider() != nullptr,
                     outcome ? *outcome : (lines.empty() ? "no line" : lines[0]));
      },
      ::testing::ExitedWithCode(0), "CHILD-OK");
}

// The process-wide module must follow the compile-time option; the child then expects a failure
// when FIPS is required and a single warning when it is not.
TEST_F(FipsOnceTest, ProcessModuleFollowsTheBuildOption) {
#if defined(ORRERY_REQUIRE_FIPS) && ORRERY_REQUIRE_FIPS
  const bool built_with_fips = true;
#else
  const bool built_with_fips = false;
#endif
  EXPECT_EQ(crypto::build_requires_fips(), built_with_fips);
  EXPECT_EQ(crypto::process_module().fips_required(), built_with_fips);
  if (built_with_fips) {
    EXPECT_EXIT(
        {
          const auto& outcome = fips_initialized();
          finish_child(outcome.has_value(), outcome ? *outcome : "passed");
        },
        ::testing::ExitedWithCode(0), "CHILD-OK: .*FIPS mode not enabled!");
  } else {
    EXPECT_EXIT(
        {
          CaptureForTest capture(Level::Warn);
          const auto& outcome = fips_initialized();
          finish_child(!outcome && capture.lines().size() == 1, outcome ? *outcome : "passed");
        },
        ::testing::ExitedWithCode(0), "CHILD-OK: passed");
  }
}

// A default installed before start-up makes the install step fail, and the second call returns the
// same stored failure.
TEST_F(FipsOnceTest, DefaultInstalledBeforeStartUpFailsAtStepFourEveryTime) {
  EXPECT_EXIT(
      {
        auto module = crypto::make_openssl_module(/*require_fips=*/false);
        const bool other = module->install_default_tls_provider(module->tls_provider()).ok();
        const auto& first = fips_initialized(*module);
        const auto& second = fips_initialized(*module);
        const std::string expected =
            IngestError::fatal(
                "The TLS crypto provider cannot be installed as the process-wide default crypto "
                "provider: another provider may already be installed")
                .display();
        finish_child(other && first && *first == expected && second && *second == expected,
                     first ? *first : "passed");
      },
      ::testing::ExitedWithCode(0), "CHILD-OK");
}

// The OpenSSL provider lists only approved suites, AES-256 before AES-128 and TLS 1.3 suites
// before 1.2. It offers only the P-256, P-384 and P-521 groups, and only ECDSA, RSA-PSS or PKCS#1
// signatures with SHA-256, SHA-384 or SHA-512.
TEST(FipsProviderTest, OpenSslProviderOffersOnlyApprovedAlgorithms) {
  auto module = crypto::make_openssl_module(false);
  auto provider = module->tls_provider();
  EXPECT_TRUE(provider->fips_approved());
  std::vector<std::string> names;
  for (const auto& suite : provider->cipher_suites()) {
    EXPECT_TRUE(suite.fips_approved) << suite.name;
    names.push_back(suite.name);
  }
  EXPECT_THAT(names, ::testing::ElementsAre("TLS_AES_256_GCM_SHA384", "TLS_AES_128_GCM_SHA256",
                                            "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
                                            "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
                                            "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
                                            "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"));
  EXPECT_THAT(provider->groups(), ::testing::ElementsAre("P-256", "P-384", "P-521"));
  for (const auto& sigalg : provider->signature_algorithms()) {
    EXPECT_THAT(sigalg, ::testing::MatchesRegex(
                            "(ecdsa_secp(256|384|521)r1_|rsa_pss_rsae_|rsa_pss_pss_|rsa_pkcs1_)"
                            "sha(256|384|512)"));
  }
  // A FIPS-requiring module on a host without the fips provider has no
  // approved provider.
  auto required = crypto::make_openssl_module(true);
  EXPECT_FALSE(required->tls_provider()->fips_approved());
}

// --- TLS configuration -----------------------------------------------------

struct ClientOutcome {
  // True only when the handshake completed and the server's two-byte "ok" reply was read.
  bool ok = false;
  std::string version;
  std::string cipher;
  // Keeps X509_V_OK when the TCP connect fails, since the result is read only after a connect.
  long verify_result = X509_V_OK;
};

// Runs one client handshake with the config under test on a fresh SSL_CTX and SSL. Version and
// cipher are recorded only after a completed handshake. The verify result is recorded whenever the
// TCP connect succeeded, so a refused handshake still reports why the certificate failed.
ClientOutcome connect_with(const crypto::TlsClientConfig& config, uint16_t port,
                           const std::string& host) {
  ClientOutcome out;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  EXPECT_TRUE(config.apply_to_ssl_ctx(ctx).ok());
  SSL* ssl = SSL_new(ctx);
  EXPECT_TRUE(config.configure_connection(ssl, host).ok());
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A 10 s receive timeout stops a stalled handshake or read from hanging the test.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1) {
      char buf[2] = {};
      out.ok = SSL_read(ssl, buf, 2) == 2 && buf[0] == 'o' && buf[1] == 'k';
      out.version = SSL_get_version(ssl);
      out.cipher = SSL_CIPHER_standard_name(SSL_get_current_cipher(ssl));
    }
    out.verify_result = SSL_get_verify_result(ssl);
  }
  // Clears errors queued by a failed handshake so they do not carry into later cases on this
  // thread.
  ERR_clear_error();
  SSL_free(ssl);
  // SSL_set_fd does not take ownership of the socket, so it is closed separately after the SSL
  // objects are freed.
  SSL_CTX_free(ctx);
  ::close(fd);
  return out;
}

class TlsConfigTest : public ::testing::Test {
 protected:
  // The EC root signs the EC leaf and the RSA root signs the RSA leaf. The third root's leaf has
  // no IP entry, and that root is left out of the bundle.
  static void SetUpTestSuite() {
    ca_ = new TestCa("orrery test root");
    other_ca_ = new TestCa("unknown root");
    rsa_ca_ = new TestCa("orrery rsa root", KeyKind::Rsa2048);
    ec_leaf_ = new test_support::PemPair(ca_->issue("localhost", {"localhost"}, {"127.0.0.1"}));
    rsa_leaf_ = new test_support::PemPair(
        rsa_ca_->issue("localhost", {"localhost"}, {"127.0.0.1"}, KeyKind::Rsa2048));
    unknown_leaf_ = new test_support::PemPair(other_ca_->issue("localhost", {"localhost"}, {}));
    // The bundle holds two roots, matching the root_count of 2 checked below.
    bundle_ = new std::string(write_temp_file("roots.pem", ca_->cert_pem() + rsa_ca_->cert_pem()));
  }
  static void TearDownTestSuite() {
    delete ca_;
    delete other_ca_;
    delete rsa_ca_;
    delete ec_leaf_;
    delete rsa_leaf_;
    delete unknown_leaf_;
    delete bundle_;
  }

  // Raw pointers set in SetUpTestSuite and deleted in TearDownTestSuite, valid only while this
  // suite runs.
  static TestCa* ca_;
  static TestCa* other_ca_;
  static TestCa* rsa_ca_;
  static test_support::PemPair* ec_leaf_;
  static test_support::PemPair* rsa_leaf_;
  static test_support::PemPair* unknown_leaf_;
  static std::string* bundle_;
};

TestCa* TlsConfigTest::ca_ = nullptr;
TestCa* TlsConfigTest::other_ca_ = nullptr;
TestCa* TlsConfigTest::rsa_ca_ = nullptr;
test_support::PemPair* TlsConfigTest::ec_leaf_ = nullptr;
test_support::PemPair* TlsConfigTest::rsa_leaf_ = nullptr;
test_support::PemPair* TlsConfigTest::unknown_leaf_ = nullptr;
std::string* TlsConfigTest::bundle_ = nullptr;

TEST_F(TlsConfigTest, HandshakesAgainstALoopbackServer) {
  // With SSL_CERT_DIR unset, the config loads exactly the roots in the bundle file.
  ScopedEnv file("SSL_CERT_FILE", *bundle_);
  ScopedEnv dir("SSL_CERT_DIR", std::nullopt);
  auto config = create_fips_tls_config();
  ASSERT_TRUE(config.ok()) << config.error().display();
  EXPECT_EQ((*config)->root_count(), 2u);
  EXPECT_THAT((*config)->versions(),
              ::testing::ElementsAre(crypto::TlsVersion::Tls13, crypto::TlsVersion::Tls12));

  struct Case {
    std::string name;
    TlsServerOptions server;
    std::string host;
    bool ok;
    std::string version;
    std::string cipher;
    long verify_result;
  };
  // Accepted cases pin what is negotiated: AES-256 under TLS 1.3, and ECDHE with AES-256-GCM under
  // 1.2. A TLS 1.1-only, ChaCha20-only or CBC-only server is refused with X509_V_OK. A wrong host
  // name and an unknown root are refused with their own verify errors.
  const std::vector<Case> cases = {
      {"TLS 1.3", {*ec_leaf_}, "localhost", true, "TLSv1.3", "TLS_AES_256_GCM_SHA384", X509_V_OK},
      {"TLS 1.3 AES-128 only",
       {*ec_leaf_, 0, 0, "TLS_AES_128_GCM_SHA256"},
       "localhost",
       true,
       "TLSv1.3",
       "TLS_AES_128_GCM_SHA256",
       X509_V_OK},
      {"TLS 1.2 ECDSA",
       {*ec_leaf_, 0, TLS1_2_VERSION},
       "localhost",
       true,
       "TLSv1.2",
       "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
       X509_V_OK},
      {"TLS 1.2 RSA",
       {*rsa_leaf_, 0, TLS1_2_VERSION},
       "localhost",
       true,
       "TLSv1.2",
       "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
       X509_V_OK},
      {"IP address",
       {*ec_leaf_},
       "127.0.0.1",
       true,
       "TLSv1.3",
       "TLS_AES_256_GCM_SHA384",
       X509_V_OK},
      {"TLS 1.1 only",
       {*rsa_leaf_, TLS1_1_VERSION, TLS1_1_VERSION, "", "DEFAULT:@SECLEVEL=0"},
       "localhost",
       false,
       "",
       "",
       X509_V_OK},
      {"ChaCha20 only",
       {*ec_leaf_, 0, 0, "TLS_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"},
       "localhost",
       false,
       "",
       "",
       X509_V_OK},
      {"TLS 1.2 CBC only",
       {*ec_leaf_, 0, TLS1_2_VERSION, "", "ECDHE-ECDSA-AES256-SHA384"},
       "localhost",
       false,
       "",
       "",
       X509_V_OK},
      {"wrong host name",
       {*ec_leaf_},
       "wrong.example",
       false,
       "",
       "",
       X509_V_ERR_HOSTNAME_MISMATCH},
      {"unknown CA",
       {*unknown_leaf_},
       "localhost",
       false,
       "",
       "",
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
  };
  // Each case gets a new server, and both ends must agree on whether the handshake succeeded.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackTlsServer server(c.server);
    const ClientOutcome outcome = connect_with(**config, server.port(), c.host);
    EXPECT_EQ(outcome.ok, c.ok);
    EXPECT_EQ(server.handshake_succeeded(), c.ok);
    if (c.ok) {
      EXPECT_EQ(outcome.version, c.version);
      EXPECT_EQ(outcome.cipher, c.cipher);
    }
    EXPECT_EQ(outcome.verify_result, c.verify_result);
  }
}

// Used in the bundles below to make the loader count an unparsable entry instead of failing the
// whole file.
std::string broken_certificate() {
  // Well-formed armour around bytes that are no certificate.
  return "-----BEGIN CERTIFICATE-----\nTm90IGEgY2VydGlmaWNhdGUgYXQgYWxsLCBqdXN0IGJ5dGVz\n"
         "-----END CERTIFICATE-----\n";
}

TEST_F(TlsConfigTest, TrustStoreFromEnvironment) {
  ScopedEnv dir("SSL_CERT_DIR", std::nullopt);
  // This bundle yields 2 roots. The known root and the unknown root load, and the broken block is
  // counted as one ignored entry. Text between blocks is skipped, and the repeated known root is
  // not counted again.
  const std::string good_and_broken =
      write_temp_file("mixed.pem", ca_->cert_pem() + broken_certificate() + "some text between\n" +
                                       other_ca_->cert_pem() + ca_->cert_pem());
  const std::string only_broken = write_temp_file("broken.pem", broken_certificate());
  const std::string empty = write_temp_file("empty.pem", "");
  // This path is never created, so loading it reports a read failure.
  const std::string missing = ::testing::TempDir() + "orrery_no_such_bundle.pem";

  struct Case {
    std::string name;
    std::string file;
    std::optional<std::size_t> roots;  // none: the no-certificates error
    std::size_t ignored_lines;
    std::size_t load_error_lines;
  };
  // A file with no usable root, whether broken, empty or missing, fails with the no-certificates
  // message; only the missing file adds a WARN line.
  const std::vector<Case> cases = {
      {"two good, one broken, one repeated", good_and_broken, 2u, 1, 0},
      {"only broken", only_broken, std::nullopt, 0, 0},
      {"empty", empty, std::nullopt, 0, 0},
      {"missing", missing, std::nullopt, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv file("SSL_CERT_FILE", c.file);
    CaptureForTest capture;
    auto config = create_fips_tls_config();
    if (c.roots) {
      ASSERT_TRUE(config.ok()) << config.error().display();
      EXPECT_EQ((*config)->root_count(), *c.roots);
    } else {
      ASSERT_FALSE(config.ok());
      EXPECT_EQ(config.error().get_if<IngestError::Fatal>()->message, kNoCertificates);
      // The no-certificates error has no source error, even when a read failure led to it.
      EXPECT_EQ(config.error().source(), nullptr);
    }
    // The total WARN count shows the ignored and load-error lines are the only warnings.
    EXPECT_EQ(capture.count("| WARN | core::util::fips_init"),
              c.ignored_lines + c.load_error_lines);
    EXPECT_EQ(capture.count("Ignored 1 unparsable certificate(s) from the system trust store"),
              c.ignored_lines);
    EXPECT_EQ(capture.count("Failed to load a certificate from the system trust store: could not "
                            "read " +
                            missing),
              c.load_error_lines);
  }
}

TEST_F(TlsConfigTest, TrustStoreFromDirectoriesAndFromTheSystem) {
  // The process id in the name keeps concurrent test runs from sharing these directories.
  const std::string dir_a = ::testing::TempDir() + "orrery_roots_a_" + std::to_string(getpid());
  const std::string dir_b = ::testing::TempDir() + "orrery_roots_b_" + std::to_string(getpid());
  std::filesystem::create_directories(dir_a);
  std::filesystem::create_directories(dir_b);
  auto put = [](const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
  };
  put(dir_a + "/one.pem", ca_->cert_pem());
  put(dir_a + "/two.pem", other_ca_->cert_pem());
  put(dir_b + "/one-again.pem", ca_->cert_pem());
  put(dir_b + "/three.pem", rsa_ca_->cert_pem() + broken_certificate());
  {
    ScopedEnv file("SSL_CERT_FILE", std::nullopt);
    // Both ':'-joined directories are read, giving 3 roots. The four files add the known, unknown
    // and RSA roots; the repeated known root is dropped, and the broken block after the RSA root
    // counts as one ignored entry.
    ScopedEnv dir("SSL_CERT_DIR", dir_a + ":" + dir_b);
    CaptureForTest capture;
    auto config = create_fips_tls_config();
    ASSERT_TRUE(config.ok()) << config.error().display();
    EXPECT_EQ((*config)->root_count(), 3u);
    EXPECT_EQ(capture.count("Ignored 1 unparsable certificate(s) from the system trust store"), 1u);
  }
  {
    // The host's own store (the ca-certificates package is installed here).
    ScopedEnv file("SSL_CERT_FILE", std::nullopt);
    ScopedEnv dir("SSL_CERT_DIR", std::nullopt);
    auto config = create_fips_tls_config();
    ASSERT_TRUE(config.ok()) << config.error().display();
    // More than 10 roots shows a populated store was loaded, not just the test roots.
    EXPECT_GT((*config)->root_count(), 10u);
  }
  std::filesystem::remove_all(dir_a);
  std::filesystem::remove_all(dir_b);
}

}  // namespace
}  // namespace orrery::util::fips_init

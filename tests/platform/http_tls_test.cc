#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/http/http_client.h"
#include "platform/runtime/asio_runtime.h"
#include "platform/runtime/runtime.h"
#include "support/eventually.h"
#include "support/http_test_server.h"
#include "support/scoped_env.h"
#include "support/test_pki.h"

namespace orrery::platform::http {
namespace {

using test::ScopedEnv;

using test::HttpTestServer;
using test::TestPki;

class HttpTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto runtime = Runtime::create(2);
    ASSERT_TRUE(runtime.ok());
    runtime_ = std::move(runtime).value();
  }

  HttpResult<HttpResponse> get(HttpClientOptions options, const std::string& url) {
    auto client = HttpClient::create(runtime_->handle(), std::move(options));
    EXPECT_TRUE(client.ok());
    auto request = (*client)->request(HttpMethod::Get, url).build();
    EXPECT_TRUE(request.ok());
    auto outcome = runtime_->handle().block_on((*client)->send(std::move(request).value()));
    EXPECT_TRUE(outcome.ok());
    return std::move(outcome).value();
  }

  static HttpClientOptions trusting(const TestPki& pki) {
    HttpClientOptions options;
    options.tls.ca_file = pki.ca_file();
    return options;
  }

  std::unique_ptr<Runtime> runtime_;
};

TEST_F(HttpTlsTest, VerifiedConnectionToAServerOfTheTrustedCa) {
  TestPki pki;
  HttpTestServer server(&pki);
  auto answer = get(trusting(pki), server.url("/ok", "localhost"));
  ASSERT_TRUE(answer.ok()) << answer.error()->display();
  EXPECT_EQ(answer->status(), 200);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpTlsTest, UnverifiablePeersFailToConnectAndReceiveNothing) {
  TestPki pki({"localhost"});
  TestPki other;
  HttpTestServer server(&pki);
  struct Case {
    std::string label;
    HttpClientOptions options;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"unknown CA", trusting(other), server.url("/", "localhost")},
      {"wrong host name", trusting(pki), server.url("/", "127.0.0.1")},
  };
  for (const auto& c : cases) {
    auto answer = get(c.options, c.url);
    ASSERT_FALSE(answer.ok()) << c.label;
    EXPECT_EQ(answer.error()->kind(), HttpErrorKind::Connect)
        << c.label << ": " << answer.error()->display();
    // Refused for the certificate, not for some other reason.
    EXPECT_NE(answer.error()->display().find("certificate"), std::string::npos)
        << c.label << ": " << answer.error()->display();
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpTlsTest, TrustedRootsComeFromSslCertFileWhenNoCaFileIsGiven) {
  TestPki pki;
  TestPki other;
  HttpTestServer server(&pki);
  ScopedEnv no_dir("SSL_CERT_DIR", nullptr);
  {
    ScopedEnv file("SSL_CERT_FILE", pki.ca_file().c_str());
    auto answer = get({}, server.url("/", "localhost"));
    ASSERT_TRUE(answer.ok()) << answer.error()->display();
  }
  {
    ScopedEnv file("SSL_CERT_FILE", other.ca_file().c_str());
    auto answer = get({}, server.url("/", "localhost"));
    ASSERT_FALSE(answer.ok());
    EXPECT_TRUE(answer.error()->is_connect());
  }
}

// Tries to switch verification off and counts the contexts it shaped.
class VerificationDisabler final : public TlsContextConfigurer {
 public:
  Status configure(void* ssl_ctx) const override {
    calls.fetch_add(1);
    SSL_CTX_set_verify(static_cast<SSL_CTX*>(ssl_ctx), SSL_VERIFY_NONE, nullptr);
    return ok_status();
  }
  mutable std::atomic<int> calls{0};
};

class FailingConfigurer final : public TlsContextConfigurer {
 public:
  Status configure(void*) const override { return Error("no approved cipher suite"); }
};

TEST_F(HttpTlsTest, TheContextConfigurerRunsButCannotSwitchVerificationOff) {
  TestPki pki;
  TestPki other;
  HttpTestServer server(&pki);

  auto disabler = std::make_shared<VerificationDisabler>();
  HttpClientOptions options = trusting(other);
  options.tls.configurer = disabler;
  auto answer = get(options, server.url("/", "localhost"));
  ASSERT_FALSE(answer.ok());
  EXPECT_TRUE(answer.error()->is_connect()) << answer.error()->display();
  EXPECT_NE(answer.error()->display().find("certificate"), std::string::npos)
      << answer.error()->display();
  EXPECT_GE(disabler->calls.load(), 1);

  HttpClientOptions trusted = trusting(pki);
  trusted.tls.configurer = disabler;
  auto shaped = get(trusted, server.url("/", "localhost"));
  ASSERT_TRUE(shaped.ok()) << shaped.error()->display();

  HttpClientOptions failing = trusting(pki);
  failing.tls.configurer = std::make_shared<FailingConfigurer>();
  auto refused = get(failing, server.url("/", "localhost"));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error()->is_connect());
  EXPECT_NE(refused.error()->display().find("no approved cipher suite"), std::string::npos)
      << refused.error()->display();
  EXPECT_TRUE(server.requests().size() == 1u);
}

// Installs a callback that would accept any certificate: a verify callback
// that clears every chain error, or a certificate-verify callback that skips
// the chain check altogether.
class PermissiveCallbackInstaller final : public TlsContextConfigurer {
 public:
  enum class Kind { VerifyCallback, CertVerifyCallback };
  explicit PermissiveCallbackInstaller(Kind kind) : kind_(kind) {}

  Status configure(void* ssl_ctx) const override {
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    calls.fetch_add(1);
    if (kind_ == Kind::VerifyCallback) {
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX* store) {
        X509_STORE_CTX_set_error(store, X509_V_OK);
        return 1;
      });
    } else {
      SSL_CTX_set_cert_verify_callback(
          ctx,
          [](X509_STORE_CTX* store, void*) {
            X509_STORE_CTX_set_error(store, X509_V_OK);
            return 1;
          },
          nullptr);
    }
    return ok_status();
  }
  mutable std::atomic<int> calls{0};

 private:
  Kind kind_;
};

TEST_F(HttpTlsTest, AConfigurersVerifyCallbacksCannotAcceptAnUntrustedPeer) {
  TestPki pki;    // the server's CA
  TestPki other;  // the only CA the client trusts
  HttpTestServer server(&pki);
  for (const auto kind : {PermissiveCallbackInstaller::Kind::VerifyCallback,
                          PermissiveCallbackInstaller::Kind::CertVerifyCallback}) {
    const std::string label = kind == PermissiveCallbackInstaller::Kind::VerifyCallback
                                  ? "verify callback"
                                  : "certificate-verify callback";
    auto installer = std::make_shared<PermissiveCallbackInstaller>(kind);
    HttpClientOptions options = trusting(other);
    options.tls.configurer = installer;
    auto answer = get(options, server.url("/", "localhost"));
    EXPECT_GE(installer->calls.load(), 1) << label;
    if (answer.ok()) {
      ADD_FAILURE() << label << ": connected to a server of an untrusted CA";
      continue;
    }
    EXPECT_TRUE(answer.error()->is_connect()) << label << ": " << answer.error()->display();
    EXPECT_NE(answer.error()->display().find("certificate"), std::string::npos)
        << label << ": " << answer.error()->display();

    // The same configurer does not stop a trusted peer from connecting.
    HttpClientOptions trusted = trusting(pki);
    trusted.tls.configurer = installer;
    auto shaped = get(trusted, server.url("/", "localhost"));
    ASSERT_TRUE(shaped.ok()) << label << ": " << shaped.error()->display();
  }
  // Only the trusted connections sent a request.
  EXPECT_EQ(server.requests().size(), 2u);
}

// A test device that breaks the rule that a configurer must not block: it
// holds the client's strand (curl calls it while setting up the connection)
// until the runtime has stopped, so that what the client queues meanwhile is
// still queued when the workers end. Then it lets the handshake go on.
class StallingConfigurer final : public TlsContextConfigurer {
 public:
  explicit StallingConfigurer(const boost::asio::io_context& runtime_context)
      : context_(runtime_context) {}
  Status configure(void*) const override {
    entered.store(true);
    for (int i = 0; i < 10'000 && !context_.stopped(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ok_status();
  }
  mutable std::atomic<bool> entered{false};

 private:
  const boost::asio::io_context& context_;
};

// A send cancelled while the runtime shut down queued its cancel on the
// client's strand holding the client's connection pool, which holds the
// runtime's core, whose event loop held the cancel: nothing of it was ever
// freed, and its connections stayed open.
TEST_F(HttpTlsTest, ASendAbortedAsTheRuntimeStopsLeavesNoPoolBehind) {
  TestPki pki;
  HttpTestServer server(&pki);
  auto stalling = std::make_shared<StallingConfigurer>(asio_context(runtime_->handle()));
  HttpClientOptions options = trusting(pki);
  options.tls.configurer = stalling;
  auto client = HttpClient::create(runtime_->handle(), std::move(options));
  ASSERT_TRUE(client.ok());
  auto request = (*client)->request(HttpMethod::Get, server.url("/", "localhost")).build();
  ASSERT_TRUE(request.ok());
  (void)runtime_->handle().spawn((*client)->send(std::move(request).value()));
  ASSERT_TRUE(
      orrery::test::eventually([&] { return stalling->entered.load(); }, std::chrono::seconds(5)));

  (*client).reset();  // the send holds the pool now
  runtime_.reset();   // aborts the send, whose cancel waits behind the strand
  // The pool is gone and has closed its connection. The client's side of the
  // handshake began once its connect completed, which may be before the
  // server's accept returned: the count is waited for, not read.
  EXPECT_TRUE(server.wait_for([](const auto& s) { return s.connections_accepted() == 1; }));
  EXPECT_TRUE(server.wait_for([](const auto& s) { return s.connections_open() == 0; }));
  EXPECT_EQ(server.connections_accepted(), 1u);
}

}  // namespace
}  // namespace orrery::platform::http

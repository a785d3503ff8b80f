// The client-wide TLS configuration (approved suites, our root store) plugged
// into the HTTP transport, against real servers on loopback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "platform/http/http_client.h"
#include "platform/runtime/runtime.h"
#include "support/http_test_server.h"
#include "support/nghttpd_server.h"
#include "support/scoped_env.h"
#include "support/test_pki.h"
#include "util/fips_init.h"

namespace orrery::util {
namespace {

using platform::Runtime;
using namespace platform::http;

using test::ScopedEnv;

using test::HttpTestServer;
using test::NghttpdServer;
using test::TestPki;

// Fixture that gives each test its own Runtime; requests are sent through its handle and waited on
// with block_on, so every test body runs synchronously.
class HttpFipsTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto runtime = Runtime::create(2);
    ASSERT_TRUE(runtime.ok());
    runtime_ = std::move(runtime).value();
  }

  // A client whose only TLS settings come from the FIPS configuration built
  // while SSL_CERT_FILE names `roots`.
  std::unique_ptr<HttpClient> client_trusting(const TestPki& roots) {
    // Clearing SSL_CERT_DIR leaves the CA file of roots as the only named source of trust while
    // the configuration is being built.
    ScopedEnv dir("SSL_CERT_DIR", nullptr);
    ScopedEnv file("SSL_CERT_FILE", roots.ca_file().c_str());
    auto config = util::fips_init::create_fips_tls_config();
    EXPECT_TRUE(config.ok()) << config.error().display();
    HttpClientOptions options;
    // The FIPS configuration is the only TLS setting placed on the options, so whatever trust the
    // client has comes from it.
    options.tls.configurer = std::move(config).value();
    auto client = HttpClient::create(runtime_->handle(), std::move(options));
    EXPECT_TRUE(client.ok());
    return std::move(client).value();
  }

  HttpResult<HttpResponse> get(HttpClient& client, const std::string& url) {
    auto request = client.request(HttpMethod::Get, url).build();
    EXPECT_TRUE(request.ok());
    // There are two layers here: outcome reports whether the send itself completed, while the
    // returned HttpResult holds the transport success or failure that the tests inspect.
    auto outcome = runtime_->handle().block_on(client.send(std::move(request).value()));
    EXPECT_TRUE(outcome.ok());
    return std::move(outcome).value();
  }

  std::unique_ptr<Runtime> runtime_;
};

TEST_F(HttpFipsTlsTest, Http2AndHttp11ServersOfTheTrustedRootAreReached) {
  TestPki pki;
  auto client = client_trusting(pki);

  NghttpdServer h2(pki);
  // The expected answer is a 404, so reaching it proves that the TLS handshake and an HTTP/2
  // exchange both succeeded.
  auto over_h2 = get(*client, h2.url("/missing"));
  ASSERT_TRUE(over_h2.ok()) << over_h2.error()->display();
  EXPECT_EQ(over_h2->version(), HttpVersion::Http2);
  EXPECT_EQ(over_h2->status(), 404);

  HttpTestServer h1(&pki);
  auto over_h1 = get(*client, h1.url("/ok", "localhost"));
  ASSERT_TRUE(over_h1.ok()) << over_h1.error()->display();
  EXPECT_EQ(over_h1->status(), 200);
}

TEST_F(HttpFipsTlsTest, ServersOfAnotherRootAreRefused) {
  TestPki trusted;
  TestPki other;
  auto client = client_trusting(trusted);
  HttpTestServer server(&other);
  auto answer = get(*client, server.url("/ok", "localhost"));
  ASSERT_FALSE(answer.ok());
  EXPECT_TRUE(answer.error()->is_connect()) << answer.error()->display();
  // The server recorded no request, so the refusal happened while the connection was being set up,
  // before any HTTP data was sent.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace orrery::util

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "korvelant/core/https_client.hpp"
#include "korvelant/testing/fake_service.hpp"
#include "korvelant/testing/fixtures.hpp"

namespace korvelant::core::https {
namespace {

// OpenSSL reads its configuration file only at its first initialisation in a process, so this test
// has its own executable: nothing here has touched OpenSSL before the client does.
TEST(HttpsClientTls, IgnoresTheOpenSslConfigurationFile) {
    // The service starts before the variable is set, so only this process sees it.
    auto service = testing::FakeService::start(R"({"default": {"body": "ok"}})");
    ASSERT_TRUE(service) << service.error();

    // A configuration that caps every connection at TLS 1.1, below the client's minimum.
    const testing::TempDir dir;
    const auto config = dir / "openssl.cnf";
    testing::write_file(config,
                        "openssl_conf = default_conf\n[default_conf]\nssl_conf = ssl_sect\n"
                        "[ssl_sect]\nsystem_default = system_default_sect\n"
                        "[system_default_sect]\nMaxProtocol = TLSv1.1\n",
                        0600);
    setenv("OPENSSL_CONF", config.c_str(), 1);

    Settings settings;
    settings.extra_trust_anchor_pem = testing::test_ca().ca_pem;
    auto client = Client::create(settings);
    ASSERT_TRUE(client);
    Request request;
    request.url = service->base_url() + "/";
    const auto answer = client->send(request);
    unsetenv("OPENSSL_CONF");
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->body.view(), "ok");
}

}  // namespace
}  // namespace korvelant::core::https

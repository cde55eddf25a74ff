#pragma once

// Starts korvelant-fake-service as a real process for a test, on loopback, with a certificate from
// a test CA made for this test process, and reads back what it received.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvelant::testing {

struct LoggedRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const;
    std::size_t count(std::string_view name) const;
};

struct TestCa {
    std::filesystem::path dir;  // ca.pem, server.pem/key, wrong-host.pem/key, untrusted.pem/key
    std::string ca_pem;         // the root to trust
};

// Made once per test process, in a fresh temporary directory.
const TestCa& test_ca();

struct FakeServiceOptions {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;              // 0: one the system picks
    std::string certificate = "server";  // or "wrong-host", "untrusted"
    // Where the certificate and its key are: the test CA's folder when empty (another folder made
    // by scripts/make-test-ca, such as the test profile's, when not).
    std::filesystem::path certificate_dir{};
};

class FakeService {
public:
    // Writes the scenario (JSON text, see the program's header comment), starts the service and
    // waits until it listens. Fails with a text when it cannot.
    static std::expected<FakeService, std::string> start(std::string_view scenario,
                                                         FakeServiceOptions options = {});

    FakeService(FakeService&& other) noexcept;
    FakeService& operator=(FakeService&&) = delete;
    ~FakeService();

    std::uint16_t port() const noexcept { return port_; }
    // "https://127.0.0.1:PORT" (or with the address in brackets for IPv6).
    std::string base_url() const;
    const std::string& ca_pem() const { return test_ca().ca_pem; }

    // What the service received so far, in order.
    std::vector<LoggedRequest> requests() const;
    std::size_t connections() const;
    // Log lines of one kind: "connection", "request", "abandoned" or "malformed".
    std::size_t logged(std::string_view kind) const;
    // The stage of each abandoned connection ("handshake" or "request"), in order.
    std::vector<std::string> abandoned_stages() const;

private:
    FakeService() = default;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::string address_;
    std::filesystem::path dir_;
};

}  // namespace korvelant::testing

// The fake service as the programs' peer: it must take what a real service takes (a client that gives
// up before its request is whole) without calling it an error, and still refuse a whole request that
// HTTP/1.1 does not allow, so that a wrong request fails here and not against the real service.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvelant/testing/fake_service.hpp"
#include "korvelant/testing/fixtures.hpp"

namespace korvelant::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A client that does only what a row asks, on bare sockets; it trusts any certificate, since what is
// tested is the service's side of the stream.
class RawClient {
public:
    explicit RawClient(std::uint16_t port) {
        stream_.next_layer().connect(tcp::endpoint{asio::ip::address_v4::loopback(), port});
    }
    void send_plain(std::string_view bytes) { asio::write(stream_.next_layer(), asio::buffer(bytes)); }
    void handshake() { stream_.handshake(asio::ssl::stream_base::client); }
    void send(std::string_view bytes) { asio::write(stream_, asio::buffer(bytes)); }
    // A close_notify before the socket closes: the client ends the stream in good order.
    void shut_down() {
        boost::system::error_code ignored;
        stream_.shutdown(ignored);
    }
    // What the service sent, up to and including `marker`, on a connection it keeps open.
    std::string read_through(std::string_view marker) {
        std::string out;
        boost::system::error_code ec;
        asio::read_until(stream_, asio::dynamic_buffer(out), marker, ec);
        return out;
    }
    // What the service sent until it closed.
    std::string read_to_end() {
        std::string out;
        boost::system::error_code ec;
        asio::read(stream_, asio::dynamic_buffer(out), ec);
        return out;
    }
    // Leaves without a close_notify, as a client that gives up does.
    void close() { stream_.next_layer().close(); }

private:
    asio::io_context context_;
    asio::ssl::context tls_{asio::ssl::context::tls_client};
    asio::ssl::stream<tcp::socket> stream_{context_, tls_};
};

FakeService start_service() {
    auto service = FakeService::start(R"({"default": {"body": "ok"}})");
    if (!service) throw std::runtime_error(service.error());
    return std::move(*service);
}

TEST(FakeService, AClientThatGivesUpBeforeAWholeRequestIsNoError) {
    // A client that leaves right after its handshake may find the service still sending its session
    // tickets, so that end may come inside the service's handshake or after it ("either").
    struct Case {
        std::string_view name;
        std::string_view stage;
        void (*play)(RawClient&);
    };
    const Case cases[] = {
        {"closed before the handshake", "handshake", [](RawClient&) {}},
        {"closed inside the client's hello", "handshake", [](RawClient& c) { c.send_plain("\x16\x03\x01\x02"); }},
        {"closed after the handshake", "either", [](RawClient& c) { c.handshake(); }},
        {"closed inside the request line", "request",
         [](RawClient& c) {
             c.handshake();
             c.send("POST /v1/tunnel/le");
         }},
        {"closed before the body", "request",
         [](RawClient& c) {
             c.handshake();
             c.send("POST /v1/tunnel/lease HTTP/1.1\r\nHost: localhost\r\nContent-Length: 20\r\n\r\n{\"public_key\"");
         }},
        {"ended in good order inside the head", "request",
         [](RawClient& c) {
             c.handshake();
             c.send("GET / HTTP/1.1\r\nHost: loc");
             c.shut_down();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto service = start_service();
        {
            RawClient client{service.port()};
            c.play(client);
            client.close();
        }
        ASSERT_TRUE(wait_until([&] { return service.logged("abandoned") == 1; })) << service.logged("abandoned");
        const auto stages = service.abandoned_stages();
        ASSERT_EQ(stages.size(), 1U);
        if (c.stage != "either") {
            EXPECT_EQ(stages[0], c.stage);
        }
        EXPECT_EQ(service.logged("malformed"), 0U);
        EXPECT_EQ(service.logged("request"), 0U);

        // The service goes on answering, and a connection kept alive after an answer may end
        // between requests without being called abandoned.
        RawClient next{service.port()};
        next.handshake();
        next.send("GET /after HTTP/1.1\r\nHost: localhost\r\n\r\n");
        const std::string answer = next.read_through("\r\n\r\nok");
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
        next.close();
        ASSERT_TRUE(wait_until([&] { return service.connections() == 2 && service.requests().size() == 1; }));
        EXPECT_EQ(service.logged("abandoned"), 1U);
    }
}

TEST(FakeService, AWholeMalformedRequestIsRefused) {
    const std::string_view requests[] = {
        "GARBAGE\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: localhost\r\nNo colon here\r\n\r\n",
        "POST /v1/tunnel/lease HTTP/1.1\r\nHost: localhost\r\nContent-Length: twenty\r\n\r\n",
        "POST /v1/tunnel/lease HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
    };
    for (const auto request : requests) {
        SCOPED_TRACE(request);
        auto service = start_service();
        RawClient client{service.port()};
        client.handshake();
        client.send(request);
        const std::string answer = client.read_to_end();
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
        EXPECT_EQ(service.logged("malformed"), 1U);
        EXPECT_EQ(service.logged("abandoned"), 0U);
        EXPECT_EQ(service.logged("request"), 0U);
    }
}

}  // namespace
}  // namespace korvelant::testing

/*
 * Checks that a freshly started engine's local SOCKS5 inbound really carries traffic by running
 * two probes through it, one after the other, under a single deadline. The first is a TCP CONNECT
 * followed by TLS and one HTTP/1.1 request. The second is a UDP association that carries one DNS
 * query through the engine's relay. Both probes start with the same username/password handshake
 * and share one ProbeStep, which each stage overwrites before it begins, so after a failure or a
 * timeout it names where things stopped. Every socket is marked close-on-exec before use, and any
 * I/O error or unexpected reply becomes a TunnelError.
 */
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>

#include "korvelant/core/async.hpp"
#include "korvelant/core/close_on_exec.hpp"
#include "korvelant/core/crypto.hpp"
#include "korvelant/core/detail/tls_client.hpp"
#include "korvelant/helper/probe/probes.hpp"

namespace korvelant::helper {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using protocol::TunnelFailureKind;
using protocol::TunnelStage;

namespace {

// This token makes each co_await return the error code as a tuple element instead of throwing, so
// every failure is checked where it happens.
constexpr auto k_tuple = asio::as_tuple(asio::use_awaitable);
using Outcome = std::expected<void, TunnelError>;

// Used for replies that arrive intact but are not what the probe expects: a network failure with
// no native code, since no system call failed.
TunnelError mismatch() { return TunnelError::of(TunnelFailureKind::network); }

// Boost 1.81 opens sockets without close-on-exec; no engine may inherit a probe's socket.
template <class Socket, class Protocol>
std::expected<void, TunnelError> open_close_on_exec(Socket& socket, const Protocol& protocol) {
    // The non-throwing overload is used, and the flag is set right after opening, before any
    // connect or bind. If setting it fails, the code is taken from errno.
    boost::system::error_code error;
    socket.open(protocol, error);
    if (error) return std::unexpected(probe_io_failure(error));
    if (!core::set_close_on_exec(socket.native_handle())) {
        return std::unexpected(probe_io_failure(boost::system::error_code{errno, boost::system::system_category()}));
    }
    return {};
}

// async_write keeps writing until the whole span is sent or an error occurs, so the byte count
// adds nothing; a short write can only appear as an error.
template <class Stream>
asio::awaitable<std::expected<void, TunnelError>> write_exactly(Stream& stream, std::span<const std::uint8_t> bytes) {
    auto [error, written] = co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()), k_tuple);
    (void)written;
    if (error) co_return std::unexpected(probe_io_failure(error));
    co_return Outcome{};
}

// async_read fills the whole span or fails. A peer that closes early gives end of stream, which
// becomes a network error without a native code.
template <class Stream>
asio::awaitable<std::expected<void, TunnelError>> read_exactly(Stream& stream, std::span<std::uint8_t> into) {
    auto [error, read] = co_await asio::async_read(stream, asio::buffer(into.data(), into.size()), k_tuple);
    (void)read;
    if (error) co_return std::unexpected(probe_io_failure(error));
    co_return Outcome{};
}

// Steps 0 to 2: the connection to the engine's inbound, method 2, the user and password.
asio::awaitable<std::expected<tcp::socket, TunnelError>> socks5_handshake(std::uint16_t port, std::string_view password,
                                                                         ProbeStep& step) {
    // The caller's step is set before each stage, so a failure or the deadline leaves it naming
    // the stage in progress.
    step = ProbeStep::local_socks_connection;
    tcp::socket socket{co_await asio::this_coro::executor};
    if (auto opened = open_close_on_exec(socket, tcp::v4()); !opened) co_return std::unexpected(opened.error());
    // Connects only to the IPv4 loopback at the engine's inbound port.
    auto [connect_error] =
        co_await socket.async_connect(tcp::endpoint{asio::ip::address_v4::loopback(), port}, k_tuple);
    if (connect_error) co_return std::unexpected(probe_io_failure(connect_error));

    step = ProbeStep::socks_method;
    // The reply must be version 5 choosing method 2. Any other choice, including the refusal of
    // every offered method, is a mismatch.
    if (auto sent = co_await write_exactly(socket, k_socks_greeting); !sent) co_return std::unexpected(sent.error());
    std::array<std::uint8_t, 2> method{};
    if (auto got = co_await read_exactly(socket, method); !got) co_return std::unexpected(got.error());
    // A password over 255 bytes cannot fit the one-byte length field, so it fails here before any
    // request is built.
    if (method != std::array<std::uint8_t, 2>{0x05, 0x02} || password.size() > 255) co_return std::unexpected(mismatch());

    step = ProbeStep::socks_authentication;
    {
        // The request holds the password; its buffer is wiped when it goes.
        const auto request = socks_auth_request(password);
        if (!request) co_return std::unexpected(mismatch());
        if (auto sent = co_await write_exactly(socket, *request); !sent) co_return std::unexpected(sent.error());
    }
    std::array<std::uint8_t, 2> verdict{};
    if (auto got = co_await read_exactly(socket, verdict); !got) co_return std::unexpected(got.error());
    // The subnegotiation reply must be version 1 with status 0; any other status means the
    // credentials were rejected.
    if (verdict != std::array<std::uint8_t, 2>{0x01, 0x00}) co_return std::unexpected(mismatch());
    // The authenticated socket goes back to the caller, which sends the actual CONNECT or UDP
    // ASSOCIATE command on it.
    co_return std::move(socket);
}

// A reply is read in two parts, because its length depends on the address type in the fourth byte.
// IPv4 needs 4 + 2 = 6 more bytes and IPv6 needs 16 + 2 = 18, hence the 18-byte buffer. Other
// address types are refused before any further read.
asio::awaitable<std::expected<SocksAddress, TunnelError>> read_socks_reply(tcp::socket& socket) {
    std::array<std::uint8_t, 4> head{};
    if (auto got = co_await read_exactly(socket, head); !got) co_return std::unexpected(got.error());
    const auto length = socks_reply_address_length(head);
    if (!length) co_return std::unexpected(mismatch());
    std::array<std::uint8_t, 18> rest{};
    if (auto got = co_await read_exactly(socket, std::span{rest.data(), *length + 2}); !got) {
        co_return std::unexpected(got.error());
    }
    // socks_reply_address tells IPv4 from IPv6 by the span's size alone, so the span must be
    // exactly length + 2.
    co_return socks_reply_address(std::span{rest.data(), *length + 2});
}

// TLS runs over the socket the CONNECT succeeded on. The stream holds only a reference, so the
// socket outlives the stream and stays open after it.
asio::awaitable<Outcome> tls_exchange(tcp::socket& socket, const ProbeSettings& settings, ProbeStep& step) {
    step = ProbeStep::tls_handshake;
    auto context = core::tls::make_client_context(settings.extra_trust_anchor_pem);
    // A context that cannot be built, for example from settings.extra_trust_anchor_pem, is
    // reported as a mismatch rather than an I/O error.
    if (!context) co_return std::unexpected(mismatch());
    // The asio context takes ownership of the released native handle.
    asio::ssl::context tls{context->release()};
    asio::ssl::stream<tcp::socket&> stream{socket, tls};
    SSL* ssl = stream.native_handle();
    // Host expectations must be on the SSL object before async_handshake starts; a false return is
    // treated as a mismatch.
    if (!core::tls::expect_host(ssl, std::string{k_trace_host}, false)) co_return std::unexpected(mismatch());
    // This is the ALPN wire format, a length byte and then the name: 8 followed by the eight
    // characters of http/1.1. It offers nothing else.
    static constexpr unsigned char k_alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    // Unlike most of OpenSSL, this call answers 0 on success.
    if (SSL_set_alpn_protos(ssl, k_alpn, sizeof k_alpn) != 0) co_return std::unexpected(mismatch());
    auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::client, k_tuple);
    // TLS handshake errors are not in the system or generic categories, so they carry no native
    // code.
    if (handshake_error) co_return std::unexpected(probe_io_failure(handshake_error));

    step = ProbeStep::https_response;
    const std::string request = trace_request();
    if (auto sent = co_await write_exactly(stream, core::as_bytes(request)); !sent) co_return std::unexpected(sent.error());
    // Only the first 12 bytes, such as "HTTP/1.1 200", are read and checked, and any status code
    // passes. A well-formed response through the tunnel is enough.
    std::array<std::uint8_t, 12> head{};
    if (auto got = co_await read_exactly(stream, head); !got) co_return std::unexpected(got.error());
    if (!is_http_status_head(head)) co_return std::unexpected(mismatch());
    co_return Outcome{};
}

asio::awaitable<Outcome> probe_tcp_https(std::uint16_t port, const core::SecretString& password,
                                         const ProbeSettings& settings, ProbeStep& step) {
    // The TCP probe sends the CONNECT request after the shared handshake.
    auto socket = co_await socks5_handshake(port, password.view(), step);
    if (!socket) co_return std::unexpected(socket.error());
    step = ProbeStep::tcp_connect_reply;
    if (auto sent = co_await write_exactly(*socket, k_socks_connect_request); !sent) co_return std::unexpected(sent.error());
    // The bound address in the CONNECT reply is read only to consume it; it is not used.
    if (auto reply = co_await read_socks_reply(*socket); !reply) co_return std::unexpected(reply.error());
    co_return co_await tls_exchange(*socket, settings, step);
}

// For IPv4 only the first 4 of the stored bytes are used; for IPv6 all 16 are used.
udp::endpoint endpoint_of(const SocksAddress& address) {
    if (address.ipv6) return udp::endpoint{asio::ip::address_v6{address.bytes}, address.port};
    return udp::endpoint{asio::ip::address_v4{{address.bytes[0], address.bytes[1], address.bytes[2], address.bytes[3]}},
                         address.port};
}

// Asks for a UDP association, then sends one DNS query through the relay the engine names. It
// succeeds only if a matching answer comes back on that path.
asio::awaitable<Outcome> probe_udp_dns(std::uint16_t port, const core::SecretString& password, ProbeStep& step) {
    // This connection keeps the association alive until the probe ends.
    auto control = co_await socks5_handshake(port, password.view(), step);
    if (!control) co_return std::unexpected(control.error());
    step = ProbeStep::udp_association;
    if (auto sent = co_await write_exactly(*control, k_socks_udp_associate_request); !sent) {
        co_return std::unexpected(sent.error());
    }
    const auto bound = co_await read_socks_reply(*control);
    if (!bound) co_return std::unexpected(bound.error());
    // The relay is accepted only if it is a loopback address with a nonzero port; an all-zero
    // address is taken to mean 127.0.0.1.
    const auto relay = udp_relay_target(*bound);
    if (!relay) co_return std::unexpected(mismatch());

    udp::socket socket{co_await asio::this_coro::executor};
    if (auto opened = open_close_on_exec(socket, udp::v4()); !opened) co_return std::unexpected(opened.error());
    boost::system::error_code error;
    // Binding to port 0 lets the kernel pick a free loopback port for the reply to come back to.
    socket.bind(udp::endpoint{asio::ip::address_v4::loopback(), 0}, error);
    if (error) co_return std::unexpected(probe_io_failure(error));
    // Connecting a UDP socket fixes its peer, so send and receive need no address and datagrams
    // from other sources are not delivered. The connect is retried while a signal interrupts it.
    do {
        socket.connect(endpoint_of(*relay), error);
    } while (error == boost::system::errc::interrupted);
    if (error) co_return std::unexpected(probe_io_failure(error));

    step = ProbeStep::udp_dns_response;
    // A random transaction id ties the reply to this query. build_dns_query writes it high byte
    // first, so the host byte order does not matter.
    std::uint16_t id = 0;
    core::random_bytes({reinterpret_cast<std::uint8_t*>(&id), sizeof id});
    const auto query = build_dns_query(id);
    // The datagram is the fixed SOCKS UDP header followed by the query; the reply must carry the
    // same header back.
    std::array<std::uint8_t, k_socks_udp_header.size() + k_dns_query_bytes> datagram{};
    std::copy(k_socks_udp_header.begin(), k_socks_udp_header.end(), datagram.begin());
    std::copy(query.begin(), query.end(), datagram.begin() + k_socks_udp_header.size());
    auto [send_error, sent] = co_await socket.async_send(asio::buffer(datagram), k_tuple);
    (void)sent;
    if (send_error) co_return std::unexpected(probe_io_failure(send_error));

    // One receive, no resend: a refused relay port shows up here as ECONNREFUSED.
    std::array<std::uint8_t, k_dns_reply_buffer_bytes> reply{};
    // A reply longer than k_dns_reply_buffer_bytes would be cut off; only the received bytes are
    // checked.
    auto [receive_error, received] = co_await socket.async_receive(asio::buffer(reply), k_tuple);
    if (receive_error) co_return std::unexpected(probe_io_failure(receive_error));
    if (!relay_reply_matches(std::span{reply.data(), received}, query)) co_return std::unexpected(mismatch());
    co_return Outcome{};
}

asio::awaitable<Outcome> probe_both(const core::SecretString& password, std::uint16_t port,
                                    const ProbeSettings& settings, ProbeStep& step) {
    // The TCP probe runs first and its failure returns at once, so the UDP probe runs only after
    // TCP has worked.
    if (auto tcp_probe = co_await probe_tcp_https(port, password, settings, step); !tcp_probe) co_return tcp_probe;
    co_return co_await probe_udp_dns(port, password, step);
}

}  // namespace

// Password and settings are taken by value, so they live in the coroutine frame for the whole run.
// step starts at the first stage and is updated by the probes as they go.
asio::awaitable<std::expected<void, TunnelError>> run_tunnel_probes(core::SecretString password, std::uint16_t port,
                                                                    ProbeSettings settings) {
    ProbeStep step = ProbeStep::local_socks_connection;
    // with_deadline gives an empty outcome when settings.limit passes first; otherwise it holds
    // the probes' own result.
    auto outcome = co_await core::with_deadline(probe_both(password, port, settings, step), settings.limit);
    if (outcome && *outcome) co_return Outcome{};
    // The deadline passed: no probe error, and so no numbers.
    TunnelError error = (outcome ? outcome->error() : TunnelError::of(TunnelFailureKind::network))
                            .with_stage_if_none(TunnelStage::engine_start);
    // Every probe failure is reported as a wireguard startup failure whose message is the step's
    // fixed label, never text taken from the wire. native_code is set only when the I/O error had
    // one.
    error.engine_diagnostic = protocol::EngineDiagnostic{protocol::StartupFailure::wireguard, error.native_code,
                                                         protocol::RedactedEngineMessage::fixed(probe_step_label(step))};
    co_return std::unexpected(std::move(error));
}

}  // namespace korvelant::helper

// korvelant-fake-service: a stand-in for the korvelant service (and any other HTTPS server the
// programs talk to) for tests and for a person at a shell. It listens on loopback only, answers from
// a scenario file and writes every connection and request it received to a log, one JSON object a
// line.
//
//   korvelant-fake-service --scenario FILE --log FILE --cert PEM --key PEM
//                          [--address 127.0.0.1|::1]... [--port N] [--port-file FILE]
//
// Given several loopback addresses it listens on each with the same port and one scenario, as one
// service reached by a name that resolves to both.
//
// Scenario: {"routes": [ROUTE...], "sequence": [RESPONSE...], "default": RESPONSE}
//   ROUTE: {"method": "POST", "path": "/v1/pairing/poll", "host": "github.com",
//           "responses": [RESPONSE...]}
//     Matches on method (default GET) and path (the query is ignored), and on the Host header's
//     name when "host" is given; each request takes the route's next response, the last repeats.
//   Requests no route matches take the next response of "sequence" (the last repeats), else
//   "default", else a 404 with a JSON error body.
//   RESPONSE (every key optional):
//     "status": 200, "reason": "OK",
//     "date": "Sun, 06 Nov 1994 08:49:37 GMT" | null   (absent: the current time; null: no Date)
//     "date_hex": "ff00"                                (the Date value's raw bytes)
//     "headers": [["Name", "value"], ...], "headers_hex": [["Name", "6869"], ...]
//     "body": "text" | "body_hex": "00ff" | "body_repeat": {"text": "x", "count": 1048576}
//       | "body_file": "/path/to/archive.tar.gz"
//     "content_length": true | false | 123   (false: the body ends when the connection closes)
//     "chunked": true                        (the body in chunked transfer coding)
//     "delay_ms": 100                        (wait before the answer)
//     "interim": [100, 103]                  (bare informational answers sent before this one)
//     "stall": "before_head" | "after_head" | "mid_body"  (then hold the connection until the peer
//                                                           closes it)
//     "close": true                          (close the connection without an answer)
//     "tunnel_lease": {"lifetime_secs": 300, "device_id": .., "ipv4": .., "ipv6": ..,
//                      "server_endpoint": .., "server_public_key": ..}
//         the body is a tunnel lease for the "public_key" of the request's JSON body: the given
//         fields, that key, "issued_at" the service's current time and "expires_at" lifetime_secs
//         later (RFC 3339); "body" and the other body keys are then ignored
// Log lines: {"kind":"connection"} when a TCP connection is accepted,
//   {"kind":"request","method":..,"target":..,"headers":[[n,v]..],"body_hex":..,"body":..},
//   {"kind":"abandoned","stage":"handshake"|"request","error":..} when the client went away (or
//   refused the handshake) before it sent a whole request, which is the client's right, and
//   {"kind":"malformed","error":..} for a whole request that HTTP/1.1 does not allow: it is answered
//   400 and said on standard error.

#include <signal.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;

std::string from_hex(const std::string& hex) {
    if (hex.size() % 2 != 0) throw std::runtime_error("odd hex length");
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string to_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string http_date_now() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buffer;
}

class Scenario {
public:
    explicit Scenario(json document) : document_(std::move(document)) {}

    json next(const std::string& method, const std::string& path, const std::string& host) {
        std::lock_guard lock{mutex_};
        const auto& routes = document_.value("routes", json::array());
        for (std::size_t i = 0; i < routes.size(); ++i) {
            const auto& route = routes[i];
            if (route.value("method", "GET") != method || route.value("path", "") != path) continue;
            if (route.contains("host") && route["host"].get<std::string>() != host) continue;
            const auto& responses = route.at("responses");
            if (responses.empty()) break;
            return take(responses, served_[i]);
        }
        const auto& sequence = document_.value("sequence", json::array());
        if (!sequence.empty()) return take(sequence, sequence_served_);
        if (document_.contains("default")) return document_["default"];
        return json{{"status", 404}, {"reason", "Not Found"},
                    {"body", R"({"error":"no scenario for this request","code":"not_found"})"}};
    }

private:
    static json take(const json& responses, std::size_t& served) {
        const auto& response = responses[std::min(served, responses.size() - 1)];
        ++served;
        return response;
    }

    std::mutex mutex_;
    json document_;
    std::map<std::size_t, std::size_t> served_;
    std::size_t sequence_served_ = 0;
};

class Log {
public:
    explicit Log(const std::string& path) : out_(path, std::ios::app) {
        if (!out_) throw std::runtime_error("cannot open log " + path);
    }
    void write(const json& line) {
        std::lock_guard lock{mutex_};
        out_ << line.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
        out_.flush();
    }

private:
    std::mutex mutex_;
    std::ofstream out_;
};

using TlsStream = asio::ssl::stream<tcp::socket>;

// Holds the connection until the peer closes it (or the process ends).
void hold(TlsStream& stream) {
    char byte;
    beast::error_code ec;
    while (!ec) stream.read_some(asio::buffer(&byte, 1), ec);
}

void write_all(TlsStream& stream, std::string_view bytes) {
    beast::error_code ec;
    asio::write(stream, asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec) throw beast::system_error{ec};
}

std::string rfc3339(std::time_t seconds) {
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buffer;
}

// The lease a service would grant the key the request carries, valid from now.
std::string tunnel_lease_for(const json& settings, const std::string& request_body) {
    const json request = json::parse(request_body);
    json lease = settings;
    const auto lifetime = lease.at("lifetime_secs").get<std::time_t>();
    lease.erase("lifetime_secs");
    const std::time_t now = std::time(nullptr);
    lease["public_key"] = request.at("public_key").get<std::string>();
    lease["issued_at"] = rfc3339(now);
    lease["expires_at"] = rfc3339(now + lifetime);
    return lease.dump();
}

std::string body_of(const json& response, const std::string& request_body) {
    if (response.contains("tunnel_lease")) return tunnel_lease_for(response["tunnel_lease"], request_body);
    if (response.contains("body_hex")) return from_hex(response["body_hex"].get<std::string>());
    if (response.contains("body_file")) {
        std::ifstream file{response["body_file"].get<std::string>(), std::ios::binary};
        if (!file) throw std::runtime_error("cannot read body_file");
        return std::string{std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
    }
    if (response.contains("body_repeat")) {
        const auto& repeat = response["body_repeat"];
        const auto text = repeat.at("text").get<std::string>();
        const auto count = repeat.at("count").get<std::size_t>();
        // By doubling, not one append per copy: a 64 MiB body is ready in a few dozen steps even in
        // a sanitizer build, well inside the time limits of the client under test.
        const std::size_t total = text.size() * count;
        std::string out;
        out.reserve(total);
        if (total == 0) return out;
        out = text;
        while (out.size() <= total - out.size()) out.append(out);
        out.append(out, 0, total - out.size());
        return out;
    }
    return response.value("body", std::string{});
}

void answer(TlsStream& stream, const json& response, const std::string& request_body) {
    if (response.contains("delay_ms")) {
        std::this_thread::sleep_for(std::chrono::milliseconds{response["delay_ms"].get<int>()});
    }
    if (response.value("close", false)) return;
    const std::string stall = response.value("stall", "");
    if (stall == "before_head") return hold(stream);

    std::string interim;
    for (const auto& code : response.value("interim", json::array())) {
        interim += "HTTP/1.1 " + std::to_string(code.get<int>()) + " Interim\r\n\r\n";
    }
    const int status = response.value("status", 200);
    std::string head = interim + "HTTP/1.1 " + std::to_string(status) + " " + response.value("reason", "Status") + "\r\n";
    if (response.contains("date_hex")) {
        head += "Date: " + from_hex(response["date_hex"].get<std::string>()) + "\r\n";
    } else if (!response.contains("date")) {
        head += "Date: " + http_date_now() + "\r\n";
    } else if (!response["date"].is_null()) {
        head += "Date: " + response["date"].get<std::string>() + "\r\n";
    }
    for (const auto& header : response.value("headers", json::array())) {
        head += header.at(0).get<std::string>() + ": " + header.at(1).get<std::string>() + "\r\n";
    }
    for (const auto& header : response.value("headers_hex", json::array())) {
        head += header.at(0).get<std::string>() + ": " + from_hex(header.at(1).get<std::string>()) + "\r\n";
    }
    const std::string body = body_of(response, request_body);
    const bool chunked = response.value("chunked", false);
    const json length = response.value("content_length", json(true));
    if (chunked) {
        head += "Transfer-Encoding: chunked\r\n";
    } else if (length.is_number()) {
        head += "Content-Length: " + std::to_string(length.get<std::uint64_t>()) + "\r\n";
    } else if (length.get<bool>()) {
        head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    if (!chunked && length.is_boolean() && !length.get<bool>()) head += "Connection: close\r\n";
    head += "\r\n";
    write_all(stream, head);
    if (stall == "after_head") return hold(stream);

    std::string payload = body;
    if (chunked && !body.empty()) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", body.size());
        payload = size + body + "\r\n0\r\n\r\n";
    } else if (chunked) {
        payload = "0\r\n\r\n";
    }
    if (stall == "mid_body") {
        write_all(stream, std::string_view{payload}.substr(0, payload.size() / 2));
        return hold(stream);
    }
    write_all(stream, payload);
}

// The stream ended or was torn down: how a client that gives up looks from here.
bool went_away(const beast::error_code& ec) {
    return ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
           ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
           ec == asio::ssl::error::stream_truncated;
}

json abandoned(std::string_view stage, const beast::error_code& ec) {
    return json{{"kind", "abandoned"}, {"stage", stage}, {"error", ec.message()}};
}

// As a real server would: a 400 the client can read, and a line a person running the service sees.
void refuse_malformed(TlsStream& stream, Log& log, const beast::error_code& ec) {
    log.write(json{{"kind", "malformed"}, {"error", ec.message()}});
    std::cerr << "korvelant-fake-service: malformed request: " << ec.message() << '\n';
    const std::string body = R"({"error":"malformed request","code":"bad_request"})";
    write_all(stream, "HTTP/1.1 400 Bad Request\r\nDate: " + http_date_now() +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n" + body);
}

void serve(tcp::socket socket, asio::ssl::context& tls, Scenario& scenario, Log& log) {
    try {
        log.write(json{{"kind", "connection"}});
        TlsStream stream{std::move(socket), tls};
        beast::error_code ec;
        stream.handshake(asio::ssl::stream_base::server, ec);
        if (ec) {
            log.write(abandoned("handshake", ec));
            return;
        }
        beast::flat_buffer buffer;
        for (bool first = true;; first = false) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(64 * 1024 * 1024);
            http::read(stream, buffer, parser, ec);
            if (ec && went_away(ec)) {
                // A kept-alive connection may end between requests; it ends inside one, or before
                // the first, only when the client gave up.
                if (first || parser.got_some()) log.write(abandoned("request", ec));
                return;
            }
            if (ec) {
                refuse_malformed(stream, log, ec);
                break;
            }
            const auto& request = parser.get();
            json headers = json::array();
            for (const auto& field : request) {
                headers.push_back(json::array({std::string{field.name_string()}, std::string{field.value()}}));
            }
            const std::string target{request.target()};
            const std::string path = target.substr(0, target.find('?'));
            const std::string method{request.method_string()};
            log.write(json{{"kind", "request"},
                           {"method", method},
                           {"target", target},
                           {"headers", headers},
                           {"body", request.body()},
                           {"body_hex", to_hex(request.body())}});
            std::string host{request[http::field::host]};
            if (const auto colon = host.rfind(':'); colon != std::string::npos && host.find(']', colon) == std::string::npos) {
                host.resize(colon);
            }
            const json response = scenario.next(method, path, host);
            answer(stream, response, request.body());
            const bool keeps = response.value("content_length", json(true)) != json(false) &&
                               !response.value("close", false) && !response.contains("stall") && request.keep_alive();
            if (!keeps) break;
        }
        // A close_notify first: a body that ends with the connection is complete only with it.
        beast::error_code ignored;
        stream.shutdown(ignored);
        stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
    } catch (const std::exception&) {
        // A client that went away while it was being answered; nothing to report.
    }
}

int run(int argc, char** argv) {
    std::map<std::string, std::string> options{{"--port", "0"}};
    std::vector<asio::ip::address> addresses;
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 == argc || std::string_view{argv[i]} == "--help") {
            options.clear();
            break;
        }
        if (std::string_view{argv[i]} == "--address") {
            addresses.push_back(asio::ip::make_address(argv[i + 1]));
        } else {
            options[argv[i]] = argv[i + 1];
        }
    }
    for (const char* required : {"--scenario", "--log", "--cert", "--key"}) {
        if (!options.contains(required)) {
            std::cerr << "usage: korvelant-fake-service --scenario FILE --log FILE --cert PEM --key PEM "
                         "[--address ADDR]... [--port N] [--port-file FILE]\n";
            return 2;
        }
    }
    if (addresses.empty()) addresses.push_back(asio::ip::make_address("127.0.0.1"));
    for (const auto& address : addresses) {
        if (!address.is_loopback()) {
            std::cerr << "korvelant-fake-service listens on loopback only\n";
            return 2;
        }
    }
    std::ifstream scenario_file{options["--scenario"]};
    Scenario scenario{json::parse(scenario_file)};
    Log log{options["--log"]};

    asio::ssl::context tls{asio::ssl::context::tls_server};
    tls.use_certificate_chain_file(options["--cert"]);
    tls.use_private_key_file(options["--key"], asio::ssl::context::pem);

    asio::io_context context;
    // The first address picks the port when none is given; the others take the same one.
    std::vector<tcp::acceptor> acceptors;
    auto port = static_cast<std::uint16_t>(std::stoi(options["--port"]));
    for (const auto& address : addresses) {
        acceptors.emplace_back(context, tcp::endpoint{address, port});
        port = acceptors.back().local_endpoint().port();
    }
    if (options.contains("--port-file")) {
        const std::string path = options["--port-file"];
        std::ofstream{path + ".tmp"} << port << '\n';
        std::filesystem::rename(path + ".tmp", path);
    }
    for (const auto& address : addresses) {
        std::cout << "listening on https://" << (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string())
                  << ":" << port << std::endl;
    }
    const auto accept_forever = [&](tcp::acceptor& acceptor) {
        for (;;) {
            tcp::socket socket{context};
            acceptor.accept(socket);
            std::thread{[socket = std::move(socket), &tls, &scenario, &log]() mutable {
                serve(std::move(socket), tls, scenario, log);
            }}.detach();
        }
    };
    for (std::size_t i = 1; i < acceptors.size(); ++i) {
        std::thread{[&accept_forever, &acceptor = acceptors[i]] {
            try {
                accept_forever(acceptor);
            } catch (const std::exception& e) {
                std::cerr << "korvelant-fake-service: " << e.what() << '\n';
                std::_Exit(1);
            }
        }}.detach();
    }
    accept_forever(acceptors.front());
    std::unreachable();  // it ends only by throwing
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "korvelant-fake-service: " << e.what() << '\n';
        return 1;
    }
}

#pragma once

// The HTTPS client's reading of one answer, over any stream that reads like the TLS stream: the
// informational heads passed over, the head handed to the request's `on_head`, the declared length
// checked against the cap, then the body kept or handed out piece by piece. A template so that the
// fuzz target can run it over bytes in memory; the client runs it over its TLS stream.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "korvelant/core/https_client.hpp"
#include "korvelant/core/secret.hpp"

namespace korvelant::core::https::detail {

// A body handed to the caller piece by piece as the parser meets it, never kept: the pieces are
// views of the connection's read buffer.
struct PieceBody {
    struct value_type {
        const std::function<bool(std::span<const std::uint8_t>)>* sink = nullptr;
        bool stopped = false;  // the caller answered false
    };

    class reader {
    public:
        template <bool is_request, class Fields>
        reader(boost::beast::http::header<is_request, Fields>&, value_type& body) : body_(body) {}

        void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
            std::size_t taken = 0;
            for (const auto buffer : boost::beast::buffers_range_ref(buffers)) {
                const std::span piece{static_cast<const std::uint8_t*>(buffer.data()), buffer.size()};
                if (!(*body_.sink)(piece)) {
                    body_.stopped = true;
                    ec = boost::asio::error::operation_aborted;
                    return taken;
                }
                taken += piece.size();
            }
            ec = {};
            return taken;
        }

        void finish(boost::beast::error_code& ec) { ec = {}; }

    private:
        value_type& body_;
    };
};

inline std::unexpected<Error> read_failure(const boost::beast::error_code& error) {
    if (error == boost::beast::error::timeout) return std::unexpected(Error{ErrorKind::timeout, "reading the answer timed out"});
    if (error == boost::beast::http::error::body_limit) {
        return std::unexpected(Error{ErrorKind::body_too_large, "answer body too large"});
    }
    return std::unexpected(Error{ErrorKind::receive, "reading the answer failed: " + error.message()});
}

template <class Stream>
boost::asio::awaitable<std::expected<Response, Error>> read_answer(Stream& stream, const Request& request,
                                                                   std::optional<std::size_t> body_limit) {
    namespace http = boost::beast::http;
    constexpr auto k_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    boost::beast::flat_buffer buffer;
    // Informational answers (100 Continue, 103 Early Hints) may come before the real one and are
    // passed over; 101 would be final, but nothing here asks to switch protocols.
    std::optional<http::response_parser<http::string_body>> head_parser;
    for (;;) {
        head_parser.emplace();
        // The cap is set once the head is in: it bounds a body that is read, so an answer whose body
        // the caller leaves unread is not refused for the length it declares.
        head_parser->body_limit(boost::none);
        if (request.method == "HEAD") head_parser->skip(true);
        auto [head_error, head_read] = co_await http::async_read_header(stream, buffer, *head_parser, k_tuple);
        (void)head_read;
        if (head_error) co_return read_failure(head_error);
        const unsigned status = head_parser->get().result_int();
        if (status < 100 || status > 199 || status == 101) break;
    }
    auto& parser = *head_parser;

    Response response;
    response.url = request.url;
    response.status = static_cast<std::uint16_t>(parser.get().result_int());
    for (const auto& field : parser.get()) {
        response.headers.emplace_back(std::string{field.name_string()}, std::string{field.value()});
    }
    if (request.on_head && !request.on_head(response)) co_return response;
    if (body_limit) {
        const auto declared = parser.content_length();
        if (!parser.is_done() && declared && *declared > *body_limit) {
            co_return std::unexpected(Error{ErrorKind::body_too_large, "answer body too large"});
        }
        parser.body_limit(static_cast<std::uint64_t>(*body_limit));
    }
    if (request.on_body) {
        // Only the head has been parsed, so the body type may still change; the cap moves along.
        http::response_parser<PieceBody> pieces{std::move(parser), PieceBody::value_type{&request.on_body}};
        auto [body_error, body_read] = co_await http::async_read(stream, buffer, pieces, k_tuple);
        (void)body_read;
        if (body_error && !pieces.get().body().stopped) co_return read_failure(body_error);
    } else {
        auto [body_error, body_read] = co_await http::async_read(stream, buffer, parser, k_tuple);
        (void)body_read;
        if (body_error) co_return read_failure(body_error);
        auto& body = parser.get().body();
        response.body = SecretString{std::string_view{body}};
        secure_wipe(body.data(), body.size());
    }
    co_return response;
}

}  // namespace korvelant::core::https::detail

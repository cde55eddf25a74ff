#pragma once

// The control channel's handshake on a stream (its messages and steps: authentication_messages.hpp).
//
// Before any command or event, both programs prove they hold the
// session key K (the 32 bytes behind the request's `control_nonce`) without sending it.
//
//   helper  -> desktop   root_challenge { challenge: R }
//   desktop -> helper    gui_proof      { challenge: G, proof: MAC(K, GUI label, R, G) }
//   helper  -> desktop   root_proof     { proof: MAC(K, root label, R, G) }
//
// R and G are 32 random bytes each; every challenge and proof travels as canonical padded base64.
// Each half runs under one limit (5 s) for the whole half, the waits for each first byte included.
// Every failure is TunnelError::protocol(); the failing half sends nothing further, and its caller
// then closes the connection (the peer sees it end and fails in turn).

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <type_traits>
#include <variant>

#include "korvelant/core/async.hpp"
#include "korvelant/core/encoding.hpp"
#include "korvelant/core/secret.hpp"
#include "korvelant/protocol/authentication_messages.hpp"
#include "korvelant/protocol/frames.hpp"
#include "korvelant/protocol/proof_labels.hpp"
#include "korvelant/protocol/session_request.hpp"
#include "korvelant/protocol/tunnel_error.hpp"

namespace korvelant::protocol {

inline constexpr core::Duration k_handshake_limit = std::chrono::seconds{5};

// --- the two halves --------------------------------------------------------------------------------

namespace detail {

template <class Stream>
boost::asio::awaitable<std::expected<void, TunnelError>> root_half(Stream& stream, core::SecretBytes key,
                                                                   core::Duration frame_limit) {
    const core::SecretBytes r = new_challenge();
    const Authentication challenge{RootChallenge{core::base64_encode_secret(r)}};
    auto sent = co_await write_message(stream, challenge, frame_limit);
    if (!sent) co_return sent;
    auto received = co_await read_message<Authentication>(stream, frame_limit);
    if (!received) co_return std::unexpected(received.error());
    auto answer = answer_gui_proof(key, r, *received);
    if (!answer) co_return std::unexpected(answer.error());
    co_return co_await write_message(stream, *answer, frame_limit);
}

template <class Stream>
boost::asio::awaitable<std::expected<void, TunnelError>> gui_half(Stream& stream, core::SecretBytes key,
                                                                  core::Duration frame_limit) {
    auto received = co_await read_message<Authentication>(stream, frame_limit);
    if (!received) co_return std::unexpected(received.error());
    auto answer = answer_root_challenge(key, *received);
    if (!answer) co_return std::unexpected(answer.error());
    auto sent = co_await write_message(stream, answer->message, frame_limit);
    if (!sent) co_return sent;
    auto last = co_await read_message<Authentication>(stream, frame_limit);
    if (!last) co_return std::unexpected(last.error());
    co_return check_root_proof(key, answer->r, answer->g, *last);
}

template <class Half>
boost::asio::awaitable<std::expected<void, TunnelError>> bounded_half(std::expected<core::SecretBytes, TunnelError> key,
                                                                      Half half, core::Duration limit) {
    if (!key) co_return std::unexpected(key.error());
    auto outcome = co_await core::with_deadline(half(std::move(*key)), limit);
    if (!outcome) co_return std::unexpected(TunnelError::protocol());
    co_return *outcome;
}

}  // namespace detail

// The helper's half, on the connection it opened, with the `control_nonce` of its validated
// request. `limit` bounds the whole half; `frame_limit` each frame within it.
template <class Stream>
boost::asio::awaitable<std::expected<void, TunnelError>> root_handshake(Stream& stream, std::string_view control_nonce,
                                                                        core::Duration limit = k_handshake_limit,
                                                                        core::Duration frame_limit = k_frame_limit) {
    // The key is decoded now, so the nonce's text need not outlive the call.
    auto half = [&stream, frame_limit](core::SecretBytes key) { return detail::root_half(stream, std::move(key), frame_limit); };
    return detail::bounded_half(decode_key32(control_nonce), half, limit);
}

// The desktop program's half, on the connection it accepted, with its request's `control_nonce`.
template <class Stream>
boost::asio::awaitable<std::expected<void, TunnelError>> gui_handshake(Stream& stream, std::string_view control_nonce,
                                                                       core::Duration limit = k_handshake_limit,
                                                                       core::Duration frame_limit = k_frame_limit) {
    auto half = [&stream, frame_limit](core::SecretBytes key) { return detail::gui_half(stream, std::move(key), frame_limit); };
    return detail::bounded_half(decode_key32(control_nonce), half, limit);
}

}  // namespace korvelant::protocol

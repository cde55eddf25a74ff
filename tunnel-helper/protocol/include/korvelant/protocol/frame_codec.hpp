#pragma once

// Control frames without I/O: every message of the control channel, in both directions, travels as
// a 4-byte big-endian length N (1..16384) followed by N bytes holding one JSON value. frames.hpp
// reads and writes them on a stream.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <type_traits>

#include "korvelant/core/secret.hpp"
#include "korvelant/protocol/tunnel_error.hpp"

namespace korvelant::protocol {

inline constexpr std::size_t k_max_frame_body = 16384;

// The body length a frame header announces, or {protocol} when it is 0 or above 16384.
std::expected<std::size_t, TunnelError> frame_body_length(std::span<const std::uint8_t, 4> header);

// Header and body of one frame, or {protocol} when the body is empty or above 16384 bytes. The body
// text is wiped as it is consumed.
std::expected<core::SecretBytes, TunnelError> make_frame(core::SecretString body);

// The frame of one message: `make_frame` of its compact JSON. `encode_body` overloads sit beside
// each message type.
template <class M>
std::expected<core::SecretBytes, TunnelError> encode_frame(const M& message) {
    return make_frame(encode_body(message));
}

// The message in one body (exactly one JSON value of type M, whitespace around it, nesting at most
// 128), or {protocol}. `decode_body` overloads sit beside each message type.
template <class M>
std::expected<M, TunnelError> decode_frame_body(std::span<const std::uint8_t> body) {
    return decode_body(std::type_identity<M>{}, body);
}

}  // namespace korvelant::protocol

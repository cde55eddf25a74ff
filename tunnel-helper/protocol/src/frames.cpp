/*
 * Builds and reads length-prefixed frames: a 4-byte big-endian body length followed by the body.
 * Both directions refuse a zero length and any length above k_max_frame_body.
 */
#include "korvelant/protocol/frame_codec.hpp"

namespace korvelant::protocol {

std::expected<std::size_t, TunnelError> frame_body_length(std::span<const std::uint8_t, 4> header) {
    // Big-endian assembly: a header of 00 00 01 02 gives 0x102, which is 258.
    const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                                 (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
    // The check runs before the caller reads the body, so an oversized length never leads to a
    // large read.
    if (length == 0 || length > k_max_frame_body) return std::unexpected(TunnelError::protocol());
    return std::size_t{length};
}

// The body arrives by value as a SecretString, and the frame stays in SecretBytes.
std::expected<core::SecretBytes, TunnelError> make_frame(core::SecretString body) {
    const std::size_t length = body.size();
    if (length == 0 || length > k_max_frame_body) return std::unexpected(TunnelError::protocol());
    core::SecretBytes frame;
    frame.reserve(4 + length);
    frame.push_back(static_cast<std::uint8_t>(length >> 24));
    frame.push_back(static_cast<std::uint8_t>(length >> 16));
    frame.push_back(static_cast<std::uint8_t>(length >> 8));
    frame.push_back(static_cast<std::uint8_t>(length));
    const auto bytes = core::as_bytes(body.view());
    frame.insert(frame.end(), bytes.begin(), bytes.end());
    return frame;
}

}  // namespace korvelant::protocol

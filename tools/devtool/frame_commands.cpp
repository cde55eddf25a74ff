// frame encode <command|event|auth> '<json>'   the message's frame as lower-case hex
// frame decode <command|event|auth>            one frame from standard input, printed as the
//                                              message's written JSON
// A message that is not readable as the named type, or a frame that breaks the frame rules, exits 1
// with the protocol error's JSON.

#include <array>
#include <cstdio>
#include <iostream>
#include <string_view>

#include "commands.hpp"
#include "korvelant/core/encoding.hpp"
#include "korvelant/protocol/authentication_messages.hpp"
#include "korvelant/protocol/frame_codec.hpp"
#include "korvelant/protocol/messages.hpp"

namespace korvelant::devtool {
namespace {

constexpr std::string_view k_frame_usage = "frame encode <command|event|auth> '<json>' | frame decode <command|event|auth>";

int failed(const protocol::TunnelError& error) {
    std::cout << protocol::to_json(error) << '\n';
    return k_failed;
}

template <class M>
int encode(std::string_view json) {
    // The text is read by the same rules as a received message, then written in its one form.
    auto message = protocol::decode_frame_body<M>(core::as_bytes(json));
    if (!message) return failed(message.error());
    auto frame = protocol::encode_frame(*message);
    if (!frame) return failed(frame.error());
    std::cout << core::hex_lower(*frame) << '\n';
    return k_ok;
}

bool read_stdin(std::span<std::uint8_t> out) {
    return std::fread(out.data(), 1, out.size(), stdin) == out.size();
}

template <class M>
int decode() {
    std::array<std::uint8_t, 4> header{};
    if (!read_stdin(header)) return failed(protocol::TunnelError::protocol());
    auto length = protocol::frame_body_length(header);
    if (!length) return failed(length.error());
    core::SecretBytes body(*length);
    if (!read_stdin(body)) return failed(protocol::TunnelError::protocol());
    auto message = protocol::decode_frame_body<M>(body);
    if (!message) return failed(message.error());
    std::cout << encode_body(*message).view() << '\n';
    return k_ok;
}

template <class M>
int run(std::string_view verb, Args rest) {
    if (verb == "encode" && rest.size() == 1) return encode<M>(rest[0]);
    if (verb == "decode" && rest.empty()) return decode<M>();
    return usage(k_frame_usage);
}

}  // namespace

int frame_command(Args args) {
    if (args.size() < 2) return usage(k_frame_usage);
    const std::string_view verb = args[0];
    const std::string_view type = args[1];
    const Args rest = args.subspan(2);
    if (type == "command") return run<protocol::Command>(verb, rest);
    if (type == "event") return run<protocol::Event>(verb, rest);
    if (type == "auth") return run<protocol::Authentication>(verb, rest);
    return usage(k_frame_usage);
}

}  // namespace korvelant::devtool

// The channel's commands and events and the tunnel records inside them, on any body: what decodes
// encodes back to an equal value.

#include "korvelant/fuzz/fuzz.hpp"
#include "korvelant/protocol/frame_codec.hpp"
#include "korvelant/protocol/messages.hpp"
#include "korvelant/protocol/tunnel_error.hpp"
#include "korvelant/protocol/tunnel_status.hpp"

namespace core = korvelant::core;
namespace protocol = korvelant::protocol;
using korvelant::fuzz::check;

namespace {

// Used once with Command and once with Event on the same body, so each decoder sees every input.
template <class M>
void check_body(std::span<const std::uint8_t> body) {
    const auto message = protocol::decode_frame_body<M>(body);
    // A refusal must be the bare {protocol} error and nothing else.
    if (!message) {
        check(message.error() == protocol::TunnelError::protocol(), "a body refused with other than {protocol}");
        return;
    }
    // The encoded body comes back as a secret string, so the re-encoded copy is held and released
    // the same way.
    const core::SecretString text = protocol::encode_body(*message);
    const auto again = protocol::decode_frame_body<M>(core::as_bytes(text.view()));
    check(again && *again == *message, "a message encodes to another");
}

}  // namespace

// The whole input is tried four ways: as a command body, an event body, tunnel error text and
// tunnel status text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const korvelant::fuzz::Input input{data, size};
    check_body<protocol::Command>(input.bytes());
    check_body<protocol::Event>(input.bytes());

    korvelant::fuzz::check_reads_back(
        input.text(), [](std::string_view text) { return protocol::parse_tunnel_error(text); },
        [](const protocol::TunnelError& error) { return protocol::to_json(error); },
        "a tunnel error writes a text that reads back different");
    korvelant::fuzz::check_reads_back(
        input.text(), [](std::string_view text) { return protocol::parse_tunnel_status(text); },
        [](const protocol::TunnelStatus& status) { return protocol::to_json(status); },
        "a tunnel status writes a text that reads back different");
    // The result is dropped; status_failure only has to complete on any status that parses.
    if (const auto status = protocol::parse_tunnel_status(input.text())) (void)protocol::status_failure(*status);
    return 0;
}

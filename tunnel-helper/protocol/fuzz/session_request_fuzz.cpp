// The session request file's text: a request that reads writes a text that reads back equal, and
// the validation and the key decoding agree with each other.

#include "korvelant/core/encoding.hpp"
#include "korvelant/fuzz/fuzz.hpp"
#include "korvelant/protocol/session_request.hpp"

namespace core = korvelant::core;
namespace protocol = korvelant::protocol;
using korvelant::fuzz::check;

// libFuzzer entry point: each input is tried both as a session key and as a request file's text,
// and the function returns 0 whatever the outcome.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const korvelant::fuzz::Input input{data, size};
    // Any text that decode_key32 accepts must give exactly 32 bytes and be their one canonical
    // spelling, so encoding the key again must reproduce the input unchanged.
    if (const auto key = protocol::decode_key32(input.text())) {
        check(key->size() == 32, "a session key of other than 32 bytes");
        check(core::base64_encode(*key) == input.text(), "a session key in a second spelling");
    }
    auto request = protocol::read_session_request(input.text());
    if (!request) {
        // A refused text must fail with the bare protocol error, with no stage and no codes.
        check(request.error() == protocol::TunnelError::protocol(), "a request refused with other than {protocol}");
        return 0;
    }
    const core::SecretString text = protocol::to_json(*request);
    // Round trip: the written JSON must parse again and compare equal to the original in every
    // field.
    const auto again = protocol::read_session_request(text.view());
    check(again && *again == *request, "a written request reads back different");

    const auto valid = protocol::validate_session_request(*request, protocol::builtin_api_base_url());
    // When validation passes, each rule it promises is checked again here by itself.
    if (valid) {
        check(protocol::decode_key32(request->control_nonce.view()).has_value(),
              "a valid request whose key does not decode");
        check(request->control_port != 0 && request->version == protocol::k_session_request_version,
              "a valid request with port 0 or another version");
        check(!request->device_token.empty() && request->device_token.size() <= protocol::k_max_device_token_bytes,
              "a valid request with a device token of the wrong length");
        check(request->api_base_url == protocol::builtin_api_base_url(), "a valid request naming another API base");
    }
    // Wiping runs whether or not the request was valid, and both secrets must be empty afterwards.
    protocol::wipe_session_request(*request);
    check(request->control_nonce.empty() && request->device_token.empty(), "a wiped request still holds secrets");
    return 0;
}

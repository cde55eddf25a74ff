// The handshake's messages and steps on a peer's bytes: the input gives the key K, the helper's R,
// the desktop's G (32 bytes each), then one message body. A proof passes only when it is exactly the
// canonical base64 of the MAC computed here; every message that decodes encodes back equal.

#include <algorithm>
#include <string>
#include <variant>

#include "korvelant/core/encoding.hpp"
#include "korvelant/fuzz/fuzz.hpp"
#include "korvelant/protocol/authentication_messages.hpp"
#include "korvelant/protocol/frame_codec.hpp"
#include "korvelant/protocol/proof_labels.hpp"
#include "korvelant/protocol/session_request.hpp"

namespace core = korvelant::core;
namespace protocol = korvelant::protocol;
using korvelant::fuzz::check;

namespace {

core::SecretBytes take32(korvelant::fuzz::Input& input) {
    const auto bytes = input.take(32);
    core::SecretBytes out(32);
    std::ranges::copy(bytes, out.begin());
    return out;
}

std::string proof_text(std::span<const std::uint8_t> key, std::string_view label, std::span<const std::uint8_t> r,
                       std::span<const std::uint8_t> g) {
    return core::base64_encode(protocol::auth_mac(key, label, r, g));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    korvelant::fuzz::Input input{data, size};
    const core::SecretBytes key = take32(input);
    const core::SecretBytes r = take32(input);
    const core::SecretBytes g = take32(input);
    const auto message = protocol::decode_frame_body<protocol::Authentication>(input.bytes());
    if (!message) return 0;
    const core::SecretString written = protocol::encode_body(*message);
    const auto again = protocol::decode_frame_body<protocol::Authentication>(core::as_bytes(written.view()));
    check(again && *again == *message, "a handshake message encodes to another");

    // The helper's step on a gui_proof.
    const auto* gui = std::get_if<protocol::GuiProof>(&*message);
    const auto root_answer = protocol::answer_gui_proof(key, r, *message);
    if (gui) {
        const auto their_g = protocol::decode_key32(gui->challenge.view());
        const bool genuine = their_g && gui->proof.view() == proof_text(key, protocol::k_gui_proof_label, r, *their_g);
        check(root_answer.has_value() == genuine, "a GUI proof taken or refused against the MAC");
        if (genuine) {
            const auto* proof = std::get_if<protocol::RootProof>(&*root_answer);
            check(proof && proof->proof.view() == proof_text(key, protocol::k_root_proof_label, r, *their_g),
                  "the root proof answered is not the MAC over R and G");
        }
        const bool matches = gui->proof.view() == proof_text(key, protocol::k_gui_proof_label, r, g);
        check(protocol::verify_gui_proof(key, r, g, gui->proof.view()).has_value() == matches,
              "a GUI proof verified against the MAC");
    } else {
        check(!root_answer, "the helper took a message that is no gui_proof");
    }

    // The desktop's last step on a root_proof.
    const auto* root = std::get_if<protocol::RootProof>(&*message);
    const bool root_genuine = root && root->proof.view() == proof_text(key, protocol::k_root_proof_label, r, g);
    check(protocol::check_root_proof(key, r, g, *message).has_value() == root_genuine,
          "a root proof taken or refused against the MAC");

    // The desktop's first step on a root_challenge: its answer must pass the helper's check.
    const auto* challenge = std::get_if<protocol::RootChallenge>(&*message);
    const auto gui_answer = protocol::answer_root_challenge(key, *message);
    check(gui_answer.has_value() == (challenge && protocol::decode_key32(challenge->challenge.view()).has_value()),
          "a root challenge taken or refused against its decoding");
    if (gui_answer) {
        const auto helper_answer = protocol::answer_gui_proof(key, gui_answer->r, gui_answer->message);
        check(helper_answer.has_value(), "the helper refused the desktop's own answer");
        check(protocol::check_root_proof(key, gui_answer->r, gui_answer->g, *helper_answer).has_value(),
              "the desktop refused the helper's own proof");
    }
    return 0;
}

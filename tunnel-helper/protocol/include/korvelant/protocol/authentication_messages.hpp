#pragma once

// The control channel's handshake, without I/O: its messages and the steps of each half.
// authentication.hpp runs the two halves on a stream.
//
// Before any command or event, both programs prove they hold the session key K (the 32 bytes behind
// the request's `control_nonce`) without sending it.
//
//   helper  -> desktop   root_challenge { challenge: R }
//   desktop -> helper    gui_proof      { challenge: G, proof: MAC(K, GUI label, R, G) }
//   helper  -> desktop   root_proof     { proof: MAC(K, root label, R, G) }
//
// R and G are 32 random bytes each; every challenge and proof travels as canonical padded base64.
// Every failure is TunnelError::protocol().

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <type_traits>
#include <variant>

#include "korvelant/core/json.hpp"
#include "korvelant/core/secret.hpp"
#include "korvelant/protocol/tunnel_error.hpp"

namespace korvelant::protocol {

// The three handshake messages. Values are the base64 texts as they travel; they are checked by the
// half that uses them.
struct RootChallenge {
    core::SecretString challenge;  // R
    bool operator==(const RootChallenge&) const = default;
};
struct GuiProof {
    core::SecretString challenge;  // G
    core::SecretString proof;
    bool operator==(const GuiProof&) const = default;
};
struct RootProof {
    core::SecretString proof;
    bool operator==(const RootProof&) const = default;
};
// In this order: "root_challenge", "gui_proof", "root_proof".
using Authentication = std::variant<RootChallenge, GuiProof, RootProof>;

// Compact JSON with `type` first, then the fields in declaration order.
core::SecretString encode_body(const Authentication& message);
// One JSON object: `type` exactly once and anywhere, a string naming a variant; then exactly that
// variant's keys, once each, as strings. Anything else is {protocol}.
std::expected<Authentication, TunnelError> decode_body(std::type_identity<Authentication>,
                                                       std::span<const std::uint8_t> body);
std::expected<Authentication, core::json::Error> read_authentication(core::json::Value& value);

// HMAC-SHA256 keyed with `key` over `label`, one zero byte, `r`, then `g`: R always first.
core::SecretBytes auth_mac(std::span<const std::uint8_t> key, std::string_view label,
                           std::span<const std::uint8_t> r, std::span<const std::uint8_t> g);

// Succeeds only when `proof_text` is canonical base64 of 32 bytes equal, in all 32 bytes compared in
// constant time, to the GUI proof over R and G.
std::expected<void, TunnelError> verify_gui_proof(std::span<const std::uint8_t> key, std::span<const std::uint8_t> r,
                                                  std::span<const std::uint8_t> g, std::string_view proof_text);

// --- the steps of each half, without I/O -----------------------------------------------------------

// 32 fresh random bytes (a challenge). A failing random source ends the process.
core::SecretBytes new_challenge();

// Helper, on the desktop's answer: it must be a gui_proof whose G decodes and whose proof matches;
// the result is the root_proof message to send.
std::expected<Authentication, TunnelError> answer_gui_proof(std::span<const std::uint8_t> key,
                                                            std::span<const std::uint8_t> r,
                                                            const Authentication& received);

// Desktop, on the helper's first message: it must be a root_challenge whose R decodes. Draws G and
// gives R, G and the gui_proof message to send.
struct GuiAnswer {
    core::SecretBytes r;
    core::SecretBytes g;
    Authentication message;
};
std::expected<GuiAnswer, TunnelError> answer_root_challenge(std::span<const std::uint8_t> key,
                                                            const Authentication& received);

// Desktop, on the helper's last message: it must be a root_proof equal to the root proof over R, G.
std::expected<void, TunnelError> check_root_proof(std::span<const std::uint8_t> key, std::span<const std::uint8_t> r,
                                                  std::span<const std::uint8_t> g, const Authentication& received);

}  // namespace korvelant::protocol

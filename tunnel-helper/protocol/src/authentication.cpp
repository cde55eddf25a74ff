/*
 * Implements a three-message mutual challenge and response over JSON bodies. A RootChallenge
 * carries one side's random r. The reply is a GuiProof with a fresh g and an HMAC over r and g,
 * and the last message is a RootProof that signs the same pair under a different label.
 * encode_body, read_authentication and decode_body move the Authentication variant to and from
 * JSON. answer_root_challenge, answer_gui_proof and check_root_proof must run in that order, with
 * the caller of answer_root_challenge keeping r and g from its GuiAnswer for check_root_proof.
 * Every failure after parsing becomes the same protocol TunnelError.
 */
#include "korvelant/protocol/authentication_messages.hpp"

#include "korvelant/core/crypto.hpp"
#include "korvelant/core/encoding.hpp"
#include "korvelant/protocol/proof_labels.hpp"
#include "korvelant/protocol/session_request.hpp"

namespace korvelant::protocol {

namespace json = core::json;

namespace {

// The order must match the Authentication variant's alternatives: encode_body indexes this array
// with message.index(), and read_authentication passes the matching position to read_variant as
// the variant number.
constexpr std::array<std::string_view, 3> k_authentication_names{"root_challenge", "gui_proof", "root_proof"};
// Length of a fresh challenge; decode_key32 demands this same 32-byte length when it reads the
// peer's challenges and proofs.
constexpr std::size_t k_challenge_bytes = 32;

// One refusal value for every check, so a caller cannot tell which check failed.
std::unexpected<TunnelError> refused() { return std::unexpected(TunnelError::protocol()); }

// The named variant's fields, once each and as strings; `type` is checked already.
std::expected<Authentication, json::Error> read_variant(json::Value& object, std::size_t variant) {
    // 0 is RootChallenge, 1 GuiProof, and anything else RootProof; read_authentication only ever
    // passes 0 to 2.
    switch (variant) {
        case 0: {
            // Index 0 is `type`, which the caller has already matched, so the callback skips it;
            // any key outside the list is an error.
            json::FieldSet fields{"struct RootChallenge", {"type", "challenge"}, json::UnknownKeys::reject};
            RootChallenge message;
            auto read = fields.read(object, [&](std::size_t index, json::Value& v) -> json::Step {
                if (index == 0) return {};
                // Only the string is stored here; its base64 and its length are checked later by
                // decode_key32 in the answer and check functions.
                return json::put(message.challenge, json::read_secret(v));
            });
            if (!read) return std::unexpected(std::move(read.error()));
            // Every listed key is mandatory, so a message missing its challenge or proof fails
            // here rather than later.
            if (auto all = fields.require_all(); !all) return std::unexpected(std::move(all.error()));
            return Authentication{std::move(message)};
        }
        case 1: {
            json::FieldSet fields{"struct GuiProof", {"type", "challenge", "proof"}, json::UnknownKeys::reject};
            GuiProof message;
            auto read = fields.read(object, [&](std::size_t index, json::Value& v) -> json::Step {
                if (index == 0) return {};
                // Index 1 is `challenge` and index 2 is `proof`, following the order of the names
                // in the FieldSet.
                return json::put(index == 1 ? message.challenge : message.proof, json::read_secret(v));
            });
            if (!read) return std::unexpected(std::move(read.error()));
            if (auto all = fields.require_all(); !all) return std::unexpected(std::move(all.error()));
            return Authentication{std::move(message)};
        }
        default: {
            json::FieldSet fields{"struct RootProof", {"type", "proof"}, json::UnknownKeys::reject};
            RootProof message;
            auto read = fields.read(object, [&](std::size_t index, json::Value& v) -> json::Step {
                if (index == 0) return {};
                return json::put(message.proof, json::read_secret(v));
            });
            if (!read) return std::unexpected(std::move(read.error()));
            if (auto all = fields.require_all(); !all) return std::unexpected(std::move(all.error()));
            return Authentication{std::move(message)};
        }
    }
}

// Encodes into a SecretString, so the base64 challenges and proofs stay in secret storage.
core::SecretString encode_key(std::span<const std::uint8_t> bytes) { return core::base64_encode_secret(bytes); }

}  // namespace

// Writes `type` first and then the variant's own keys, e.g.
// {"type":"gui_proof","challenge":…,"proof":…}, matching what read_variant requires.
core::SecretString encode_body(const Authentication& message) {
    json::Writer out;
    out.begin_object().key("type").string(k_authentication_names[message.index()]);
    if (const auto* m = std::get_if<RootChallenge>(&message)) {
        out.key("challenge").string(m->challenge.view());
    } else if (const auto* m = std::get_if<GuiProof>(&message)) {
        out.key("challenge").string(m->challenge.view());
        out.key("proof").string(m->proof.view());
    } else if (const auto* m = std::get_if<RootProof>(&message)) {
        out.key("proof").string(m->proof.view());
    }
    out.end_object();
    return out.take();
}

std::expected<Authentication, json::Error> read_authentication(json::Value& value) {
    if (value.type != json::Type::object) return std::unexpected(json::invalid_type(value, "enum Authentication"));
    // `type` may stand anywhere: find it first, then read the other keys for the variant it names.
    const json::Value* type = nullptr;
    for (std::size_t i = 0; i < value.keys.size(); ++i) {
        if (value.keys[i].view() != "type") continue;
        // A second `type` key is refused, with the error placed at the end of the duplicate.
        if (type) return std::unexpected(json::Error{"duplicate field `type`", value.items[i].end});
        type = &value.items[i];
    }
    if (!type) return std::unexpected(json::Error{"missing field `type`", value.end});
    // Fails when `type` is not a JSON string.
    auto name = json::get_string(*type, "a handshake message name");
    if (!name) return std::unexpected(std::move(name.error()));
    for (std::size_t i = 0; i < k_authentication_names.size(); ++i) {
        // read_variant walks the whole object again, `type` included, so the duplicate and
        // unknown-key rules apply to every key.
        if (k_authentication_names[i] == *name) return read_variant(value, i);
    }
    // The error points at the end of the `type` value.
    return std::unexpected(json::Error{"unknown variant `" + std::string{*name} +
                                           "`, expected one of `root_challenge`, `gui_proof`, `root_proof`",
                                       type->end});
}

// Parse errors and shape errors both collapse into the protocol error, and the json::Error text is
// dropped.
std::expected<Authentication, TunnelError> decode_body(std::type_identity<Authentication>,
                                                       std::span<const std::uint8_t> body) {
    auto tree = json::parse(core::as_text(body));
    if (!tree) return refused();
    auto message = read_authentication(*tree);
    if (!message) return refused();
    return std::move(*message);
}

// HMAC-SHA256 over the label, one zero byte, r and then g; the zero byte separates the label from
// r. The tag is copied into SecretBytes and the stack digest is wiped.
core::SecretBytes auth_mac(std::span<const std::uint8_t> key, std::string_view label, std::span<const std::uint8_t> r,
                           std::span<const std::uint8_t> g) {
    static constexpr std::uint8_t k_zero[1] = {0};
    core::HmacDigest tag = core::hmac_sha256(key, {core::as_bytes(label), k_zero, r, g});
    core::SecretBytes out(tag.begin(), tag.end());
    core::secure_wipe(tag.data(), tag.size());
    return out;
}

// The proof must first decode as exactly 32 bytes of canonical base64, so malformed text is
// refused before any MAC is computed; the comparison runs in constant time.
std::expected<void, TunnelError> verify_gui_proof(std::span<const std::uint8_t> key, std::span<const std::uint8_t> r,
                                                  std::span<const std::uint8_t> g, std::string_view proof_text) {
    auto received = decode_key32(proof_text);
    if (!received) return refused();
    const core::SecretBytes expected = auth_mac(key, k_gui_proof_label, r, g);
    if (!core::constant_time_equal(*received, expected)) return refused();
    return {};
}

// 32 bytes from core::random_bytes, kept in secret storage.
core::SecretBytes new_challenge() {
    core::SecretBytes challenge(k_challenge_bytes);
    core::random_bytes(challenge);
    return challenge;
}

// Accepts only a GuiProof, checks its tag over r and the received g, and then signs the same pair
// with the root-proof label. Because the labels differ, the two tags over one r and g differ too.
std::expected<Authentication, TunnelError> answer_gui_proof(std::span<const std::uint8_t> key,
                                                            std::span<const std::uint8_t> r,
                                                            const Authentication& received) {
    const auto* proof = std::get_if<GuiProof>(&received);
    if (!proof) return refused();
    auto g = decode_key32(proof->challenge.view());
    if (!g) return refused();
    if (auto valid = verify_gui_proof(key, r, *g, proof->proof.view()); !valid) return refused();
    const core::SecretBytes root_proof = auth_mac(key, k_root_proof_label, r, *g);
    return Authentication{RootProof{encode_key(root_proof)}};
}

// Returns r and the new g inside GuiAnswer, so the caller can hand them to check_root_proof when
// the RootProof arrives.
std::expected<GuiAnswer, TunnelError> answer_root_challenge(std::span<const std::uint8_t> key,
                                                            const Authentication& received) {
    const auto* challenge = std::get_if<RootChallenge>(&received);
    if (!challenge) return refused();
    auto r = decode_key32(challenge->challenge.view());
    if (!r) return refused();
    // The third member, the outgoing message, is filled in below once the proof exists.
    GuiAnswer answer{std::move(*r), new_challenge(), {}};
    const core::SecretBytes proof = auth_mac(key, k_gui_proof_label, answer.r, answer.g);
    answer.message = GuiProof{encode_key(answer.g), encode_key(proof)};
    return answer;
}

// Recomputes the root-proof tag over the r and g that the caller kept from answer_root_challenge
// and compares it in constant time.
std::expected<void, TunnelError> check_root_proof(std::span<const std::uint8_t> key, std::span<const std::uint8_t> r,
                                                  std::span<const std::uint8_t> g, const Authentication& received) {
    const auto* proof = std::get_if<RootProof>(&received);
    if (!proof) return refused();
    auto received_proof = decode_key32(proof->proof.view());
    if (!received_proof) return refused();
    const core::SecretBytes expected = auth_mac(key, k_root_proof_label, r, g);
    if (!core::constant_time_equal(*received_proof, expected)) return refused();
    return {};
}

}  // namespace korvelant::protocol

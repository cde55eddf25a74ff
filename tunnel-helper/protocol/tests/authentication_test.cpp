/*
 * Tests the mutual handshake between the desktop program's half (gui_handshake) and the helper's
 * half (root_handshake) over loopback TCP pairs. Some tests run both library halves against each
 * other. Others pair one library half with a hand-written peer, test_helper or test_desktop, whose
 * proofs come from a Recipe through independent_mac, so that each change to label, separator,
 * order, bytes or base64 spelling can be shown to fail. The peers follow this order: the helper
 * sends challenge R in root_challenge, the desktop answers gui_proof with its own challenge G and
 * a MAC, and the helper replies with root_proof. A shared PeerLog lets a test see whether the
 * library's proof matched the independent one.
 */
#include "korvelant/protocol/authentication.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "korvelant/testing/asio_test_support.hpp"
#include "korvelant/core/crypto.hpp"
#include "korvelant/core/encoding.hpp"
#include "korvelant/protocol/messages.hpp"

namespace korvelant::protocol {
namespace {

using namespace std::chrono_literals;
using korvelant::testing::loopback_pair;
using korvelant::testing::run;
using korvelant::testing::tcp;
namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view k_nonce = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
// The read limit for the hand-written peers. It is long enough that a test fails by its own
// checks, not by this limit.
constexpr core::Duration k_patient = std::chrono::minutes{5};

// The fixed 32-byte key the hand-written peers use for their MACs: byte i holds i + 1, so the
// bytes run 1, 2, …, 32.
Bytes key_bytes() {
    Bytes key(32);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i + 1);
    return key;
}

Bytes random32() {
    Bytes out(32);
    core::random_bytes(out);
    return out;
}

// How the test's own peer makes a proof. The MAC is computed here with OpenSSL directly, apart from
// the library's code, so a mistake made the same way on both sides cannot pass.
struct Recipe {
    std::string_view name = {};
    // The proof the peer is expected to send. The test peers overwrite this before computing, and
    // independent_mac combines it with swap_label.
    bool gui_label = true;  // which label the proof is meant to carry
    // When set, the other side's label is used in place of the expected one.
    bool swap_label = false;
    // When cleared, the zero separator byte between the label and the challenges is left out.
    bool zero_byte = true;
    // Puts G before R in the MAC input instead of R before G.
    bool g_first = false;
    // Flipping the low bit of byte 0 or byte 31 changes the first or the last byte of the 32-byte
    // SHA-256 tag.
    int flip = -1;  // index of a byte to flip
    enum Spelling { canonical, short43, noncanonical } spelling = canonical;
    // True only for the recipe the library must accept.
    bool accepted = false;
};

Bytes independent_mac(const Bytes& key, const Recipe& recipe, const Bytes& r, const Bytes& g) {
    // The two flags combine as an exclusive or. gui_label true with swap_label true gives the root
    // label, and false with true gives the gui label.
    const bool gui = recipe.gui_label != recipe.swap_label;
    const std::string label = gui ? "korvelant control: gui proof" : "korvelant control: root proof";
    Bytes message(label.begin(), label.end());
    if (recipe.zero_byte) message.push_back(0);
    const Bytes& first = recipe.g_first ? g : r;
    const Bytes& second = recipe.g_first ? r : g;
    message.insert(message.end(), first.begin(), first.end());
    message.insert(message.end(), second.begin(), second.end());
    Bytes tag(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    // HMAC-SHA256 over label, an optional zero byte, then the two challenges in the chosen order.
    // The tag buffer is sized for the largest digest and is cut to the reported length, 32 bytes.
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), tag.data(), &length);
    tag.resize(length);
    if (recipe.flip >= 0) tag[static_cast<std::size_t>(recipe.flip)] ^= 0x01;
    return tag;
}

// A 32-byte value in base64, spelled as asked.
std::string spell(const Bytes& bytes, Recipe::Spelling spelling) {
    std::string text = core::base64_encode(bytes);
    // 32 bytes encode to 44 characters ending in one "=". Dropping that "=" gives the 43-character
    // form.
    if (spelling == Recipe::short43) text.pop_back();
    if (spelling == Recipe::noncanonical) {
        // The last symbol before "=" carries two unused low bits, zero in the canonical spelling.
        constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        char& last = text[text.size() - 2];
        // Because the two unused bits are zero, moving one step along the alphabet only sets the
        // lowest unused bit and never runs past "/". The decoded bytes stay the same while the
        // text changes; for 32 zero bytes the symbol goes from "A" to "B".
        last = alphabet[alphabet.find(last) + 1];
    }
    return text;
}

asio::awaitable<bool> send_json(tcp::socket& socket, std::string json) {
    auto frame = make_frame(core::SecretString{std::string_view{json}});
    // A false result tells the caller to stop its half, covering both a frame that could not be
    // built and a short or failed write.
    if (!frame) co_return false;
    auto [error, n] = co_await asio::async_write(socket, asio::buffer(*frame), asio::as_tuple(asio::use_awaitable));
    co_return !error && n == frame->size();
}

// What the test's peer saw of the library's half.
struct PeerLog {
    bool proof_checked = false;  // the library's proof matched the independent computation
};

// The helper's half as the test writes it: `type` last, proofs by the recipe.
asio::awaitable<void> test_helper(tcp::socket& socket, Recipe recipe, std::string challenge, Bytes r,
                                  std::shared_ptr<PeerLog> log) {
    const Bytes key = key_bytes();
    // If the challenge cannot be sent, the coroutine ends and the library half sees the connection
    // fail.
    if (!co_await send_json(socket, R"({"challenge":")" + challenge + R"(","type":"root_challenge"})")) co_return;
    auto answer = co_await read_message<Authentication>(socket, k_patient);
    // Any message that is not a GuiProof, or a read error, ends the peer without a reply, so the
    // library half waiting for root_proof fails.
    const auto* gui = answer ? std::get_if<GuiProof>(&*answer) : nullptr;
    if (!gui) co_return;
    auto g = core::base64_decode(gui->challenge.view());
    if (!g || g->size() != 32) co_return;
    const Bytes g_bytes(g->begin(), g->end());
    // This checks the library desktop's proof against the canonical gui recipe, whatever recipe
    // the peer itself uses.
    log->proof_checked = core::base64_encode(independent_mac(key, Recipe{.gui_label = true}, r, g_bytes)) ==
                         gui->proof.view();
    // Forcing the root label here means swap_label in the recipe switches this proof to the gui
    // label.
    recipe.gui_label = false;
    co_await send_json(socket, R"({"proof":")" + spell(independent_mac(key, recipe, r, g_bytes), recipe.spelling) +
                                   R"(","type":"root_proof"})");
}

// The desktop's half as the test writes it.
asio::awaitable<void> test_desktop(tcp::socket& socket, Recipe recipe, std::string challenge, Bytes g,
                                   std::shared_ptr<PeerLog> log) {
    const Bytes key = key_bytes();
    auto first = co_await read_message<Authentication>(socket, k_patient);
    const auto* root = first ? std::get_if<RootChallenge>(&*first) : nullptr;
    if (!root) co_return;
    auto r = core::base64_decode(root->challenge.view());
    if (!r || r->size() != 32) co_return;
    const Bytes r_bytes(r->begin(), r->end());
    // The desktop's proof carries the gui label, so swap_label switches it to the root label.
    recipe.gui_label = true;
    const std::string proof = spell(independent_mac(key, recipe, r_bytes, g), recipe.spelling);
    if (!co_await send_json(socket, R"({"challenge":")" + challenge + R"(","proof":")" + proof + R"(","type":"gui_proof"})")) {
        co_return;
    }
    // The library helper only sends root_proof after it has accepted this gui proof. For a
    // rejected recipe, this read fails and proof_checked stays false.
    auto last = co_await read_message<Authentication>(socket, k_patient);
    const auto* root_proof = last ? std::get_if<RootProof>(&*last) : nullptr;
    if (!root_proof) co_return;
    log->proof_checked = core::base64_encode(independent_mac(key, Recipe{.gui_label = false}, r_bytes, g)) ==
                         root_proof->proof.view();
}

// Each side as its program runs it: a failed half drops the connection.
asio::awaitable<std::expected<void, TunnelError>> desktop_side(tcp::socket& socket, std::string_view nonce,
                                                               core::Duration limit = k_handshake_limit) {
    auto outcome = co_await gui_handshake(socket, nonce, limit);
    // Closing on failure ends the hand-written peer's pending read at once, instead of leaving it
    // to wait for k_patient.
    if (!outcome) socket.close();
    co_return outcome;
}
asio::awaitable<std::expected<void, TunnelError>> helper_side(tcp::socket& socket, std::string_view nonce,
                                                              core::Duration limit = k_handshake_limit) {
    auto outcome = co_await root_handshake(socket, nonce, limit);
    if (!outcome) socket.close();
    co_return outcome;
}

const Recipe k_proof_recipes[] = {
    {.name = "correct proof", .accepted = true},
    {.name = "the other side's label", .swap_label = true},
    {.name = "no zero byte after the label", .zero_byte = false},
    {.name = "G before R", .g_first = true},
    {.name = "first byte flipped", .flip = 0},
    {.name = "last byte flipped", .flip = 31},
    {.name = "43 characters", .spelling = Recipe::short43},
    {.name = "non-canonical spelling", .spelling = Recipe::noncanonical},
};

// The && operator runs both halves at the same time and waits for both, which is needed because
// each half blocks on the other's messages.
TEST(Handshake, BothHalvesAuthenticateEachOther) {
    run([]() -> asio::awaitable<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto pair = co_await loopback_pair();
        auto both = desktop_side(pair.desktop, k_nonce) && helper_side(pair.helper, k_nonce);
        auto [desktop, helper] = co_await std::move(both);
        EXPECT_TRUE(desktop.has_value());
        EXPECT_TRUE(helper.has_value());
        // Commands flow once both are done.
        auto sent = co_await write_message(pair.desktop, Command::status);
        EXPECT_TRUE(sent.has_value());
        auto command = co_await read_message<Command>(pair.helper);
        EXPECT_EQ(command, Command::status);
    });
}

TEST(Handshake, DifferentKeysFailOnBothSides) {
    run([]() -> asio::awaitable<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto pair = co_await loopback_pair();
        const std::string other = core::base64_encode(random32());
        // The helper gets a random key, so the proofs differ and each side reports a protocol
        // error rather than hanging.
        auto both = desktop_side(pair.desktop, k_nonce) && helper_side(pair.helper, other);
        auto [desktop, helper] = co_await std::move(both);
        EXPECT_EQ(desktop, std::unexpected(TunnelError::protocol()));
        EXPECT_EQ(helper, std::unexpected(TunnelError::protocol()));
    });
}

TEST(Handshake, HelperAcceptsOnlyTheExactGuiProof) {
    for (const auto& recipe : k_proof_recipes) {
        SCOPED_TRACE(recipe.name);
        run([&]() -> asio::awaitable<void> {
            auto pair = co_await loopback_pair();
            auto log = std::make_shared<PeerLog>();
            const Bytes g = random32();
            // The peer runs as a separate task so the library half can run in this coroutine.
            // Joining after the outcome makes sure the peer's log is final before it is checked.
            auto peer = core::AbortableTask<void>::spawn(co_await asio::this_coro::executor,
                                                         test_desktop(pair.desktop, recipe, core::base64_encode(g), g, log));
            auto outcome = co_await helper_side(pair.helper, k_nonce);
            co_await peer.join();
            EXPECT_EQ(outcome.has_value(), recipe.accepted);
            // The helper's own proof, checked independently, arrived only after a correct exchange.
            EXPECT_EQ(log->proof_checked, recipe.accepted);
        });
    }
}

TEST(Handshake, DesktopAcceptsOnlyTheExactRootProof) {
    for (const auto& recipe : k_proof_recipes) {
        SCOPED_TRACE(recipe.name);
        run([&]() -> asio::awaitable<void> {
            auto pair = co_await loopback_pair();
            auto log = std::make_shared<PeerLog>();
            const Bytes r = random32();
            auto peer = core::AbortableTask<void>::spawn(co_await asio::this_coro::executor,
                                                         test_helper(pair.helper, recipe, core::base64_encode(r), r, log));
            auto outcome = co_await desktop_side(pair.desktop, k_nonce);
            co_await peer.join();
            EXPECT_EQ(outcome.has_value(), recipe.accepted);
            // Always true here, because the library desktop's gui proof is correct for every
            // recipe and the test helper checks it before sending its own proof.
            EXPECT_TRUE(log->proof_checked);
        });
    }
}

TEST(Handshake, ChallengesMustBeCanonical32Bytes) {
    struct Case {
        std::string_view name;
        Bytes bytes;
        Recipe::Spelling spelling;
        bool accepted;
    };
    // Only 32 bytes spelled canonically are accepted. The "33 bytes" case encodes to 44 characters
    // with no padding, so its length, not its spelling, must be what fails.
    const Case cases[] = {
        {"32 zero bytes", Bytes(32, 0), Recipe::canonical, true},
        {"43 characters", random32(), Recipe::short43, false},
        {"33 bytes", Bytes(33, 7), Recipe::canonical, false},
        {"non-canonical spelling", Bytes(32, 0), Recipe::noncanonical, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = spell(c.bytes, c.spelling);
        // R as the desktop program receives it. The test helper's proof uses the bytes as sent.
        run([&]() -> asio::awaitable<void> {
            auto pair = co_await loopback_pair();
            auto log = std::make_shared<PeerLog>();
            Bytes r = c.bytes;
            // Truncating to 32 bytes lets the peer still build a proof for the oversized case, so
            // only the challenge's spelling or length can cause the rejection.
            r.resize(32);
            auto peer = core::AbortableTask<void>::spawn(co_await asio::this_coro::executor,
                                                         test_helper(pair.helper, Recipe{.accepted = true}, text, r, log));
            auto outcome = co_await desktop_side(pair.desktop, k_nonce);
            co_await peer.join();
            EXPECT_EQ(outcome.has_value(), c.accepted);
        });
        // G as the helper receives it.
        run([&]() -> asio::awaitable<void> {
            auto pair = co_await loopback_pair();
            auto log = std::make_shared<PeerLog>();
            Bytes g = c.bytes;
            g.resize(32);
            auto peer = core::AbortableTask<void>::spawn(co_await asio::this_coro::executor,
                                                         test_desktop(pair.desktop, Recipe{.accepted = true}, text, g, log));
            auto outcome = co_await helper_side(pair.helper, k_nonce);
            co_await peer.join();
            EXPECT_EQ(outcome.has_value(), c.accepted);
        });
    }
}

asio::awaitable<void> send_after(tcp::socket& socket, std::string json, core::Duration delay) {
    // The timer runs on the socket's executor, so the delayed send runs alongside the half that is
    // reading.
    asio::steady_timer timer{socket.get_executor(), delay};
    co_await timer.async_wait(asio::use_awaitable);
    co_await send_json(socket, std::move(json));
}

TEST(Handshake, MessagesOfTheWrongVariantFail) {
    run([]() -> asio::awaitable<void> {
        // A first message of type root_proof fails at the desktop program.
        auto pair = co_await loopback_pair();
        const std::string some = core::base64_encode(random32());
        // The desktop half expects root_challenge as its first message and must reject this
        // root_proof.
        co_await send_json(pair.helper, R"({"type":"root_proof","proof":")" + some + "\"}");
        auto desktop = co_await desktop_side(pair.desktop, k_nonce);
        EXPECT_FALSE(desktop.has_value());

        // A second message of type root_challenge fails at the helper.
        auto other = co_await loopback_pair();
        auto peer = core::AbortableTask<void>::spawn(
            co_await asio::this_coro::executor,
            send_after(other.desktop, R"({"type":"root_challenge","challenge":")" + some + "\"}", 0ms));
        auto helper = co_await helper_side(other.helper, k_nonce);
        co_await peer.join();
        EXPECT_FALSE(helper.has_value());
    });
}

TEST(Handshake, OneLimitCoversTheWholeHalf) {
    run([]() -> asio::awaitable<void> {
        // A helper that connects and never writes: the frame reader alone would wait for ever.
        auto silent = co_await loopback_pair();
        // With a 50 ms limit for the whole half, the desktop gives up on a peer that sends
        // nothing.
        auto desktop = co_await desktop_side(silent.desktop, k_nonce, 50ms);
        EXPECT_EQ(desktop, std::unexpected(TunnelError::protocol()));

        // A desktop program whose answer comes in one quick frame, but after the helper's limit.
        auto slow = co_await loopback_pair();
        auto peer = core::AbortableTask<void>::spawn(
            co_await asio::this_coro::executor,
            send_after(slow.desktop, R"({"type":"gui_proof","challenge":"x","proof":"y"})", 300ms));
        auto helper = co_await helper_side(slow.helper, k_nonce, 50ms);
        EXPECT_EQ(helper, std::unexpected(TunnelError::protocol()));
        // Aborting the peer keeps the join from waiting out the rest of its 300 ms delay.
        peer.abort();
        co_await peer.join();
    });
}

TEST(Handshake, RefusesANonceThatIsNotAKey) {
    run([]() -> asio::awaitable<void> {
        auto pair = co_await loopback_pair();
        auto helper = co_await root_handshake(pair.helper, "not a key");
        EXPECT_EQ(helper, std::unexpected(TunnelError::protocol()));
        // Dropping the first character leaves text that no longer passes as the key, so the
        // desktop half must also return a protocol error.
        auto desktop = co_await gui_handshake(pair.desktop, k_nonce.substr(1));
        EXPECT_EQ(desktop, std::unexpected(TunnelError::protocol()));
    });
}

TEST(AuthMac, HashesLabelZeroRThenG) {
    const Bytes key = key_bytes();
    const Bytes r = random32();
    const Bytes g = random32();
    const core::SecretBytes gui = auth_mac(key, k_gui_proof_label, r, g);
    const core::SecretBytes root = auth_mac(key, k_root_proof_label, r, g);
    EXPECT_EQ(Bytes(gui.begin(), gui.end()), independent_mac(key, Recipe{.gui_label = true}, r, g));
    EXPECT_EQ(Bytes(root.begin(), root.end()), independent_mac(key, Recipe{.gui_label = false}, r, g));
    EXPECT_NE(gui, root);
    EXPECT_TRUE(verify_gui_proof(key, r, g, core::base64_encode(gui)).has_value());
    // Swapping R and G, or giving the root tag, must fail verification. This shows that the order
    // and the label both change the MAC.
    EXPECT_FALSE(verify_gui_proof(key, g, r, core::base64_encode(gui)).has_value());
    EXPECT_FALSE(verify_gui_proof(key, r, g, core::base64_encode(root)).has_value());
}

}  // namespace
}  // namespace korvelant::protocol

/*
 * Checks the core hashing, MAC, comparison, random and X25519 functions against known answers and
 * against each other. Hex text becomes bytes through the encoding helpers, and outputs are
 * compared as lower-case hex, so a fault there shows up here too.
 */
#include "korvelant/core/crypto.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvelant/core/encoding.hpp"

namespace korvelant::core {
namespace {

// Calls value() unchecked: a malformed hex literal in a table throws instead of passing silently.
std::vector<std::uint8_t> unhex(std::string_view text) { return hex_decode(text).value(); }

TEST(Sha256, MatchesKnownDigestsInOneGoAndInPieces) {
    struct Case {
        std::string_view message;
        std::string_view digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(hex_lower(sha256(as_bytes(c.message))), c.digest);
        Sha256 pieces;
        // Feeds five bytes at a time, with the last piece shorter. The empty message feeds
        // nothing, and finish() must still give the empty digest. The 56-byte message makes the
        // padding spill into a second block.
        for (std::size_t i = 0; i < c.message.size(); i += 5) pieces.update(as_bytes(c.message.substr(i, 5)));
        EXPECT_EQ(hex_lower(pieces.finish()), c.digest);
    }
}

TEST(HmacSha256, MatchesRfc4231AndJoinsItsParts) {
    struct Case {
        std::vector<std::uint8_t> key;
        std::string_view message;
        std::string_view mac;
    };
    // The 131-byte key is longer than the 64-byte block, so it takes the path that hashes the key
    // first. The last case has an empty key and an empty message.
    const Case cases[] = {
        {std::vector<std::uint8_t>(20, 0x0b), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::vector<std::uint8_t>(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {{}, "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mac);
        EXPECT_EQ(hex_lower(hmac_sha256(c.key, {as_bytes(c.message)})), c.mac);
        // Splits at half the length, e.g. the 8 bytes of "Hi There" into 4 and 4, and puts an
        // empty part between them: the parts must MAC as if joined.
        const auto half = c.message.size() / 2;
        EXPECT_EQ(hex_lower(hmac_sha256(c.key, {as_bytes(c.message.substr(0, half)), {},
                                                as_bytes(c.message.substr(half))})),
                  c.mac);
    }
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
    const std::vector<std::uint8_t> a{1, 2, 3};
    const std::vector<std::uint8_t> b{1, 2, 4};
    EXPECT_TRUE(constant_time_equal(a, std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_FALSE(constant_time_equal(a, b));
    // Same leading bytes but shorter: a length mismatch alone must answer false.
    EXPECT_FALSE(constant_time_equal(a, std::span{a}.first(2)));
    EXPECT_TRUE(constant_time_equal({}, {}));
}

TEST(RandomBytes, FillsTheWholeBuffer) {
    std::vector<std::uint8_t> first(64);
    std::vector<std::uint8_t> second(64);
    random_bytes(first);
    random_bytes(second);
    // An empty buffer is a valid call.
    random_bytes({});
    // Two 64-byte draws coincide, or come out all zero, only with chance 2^-512, so either check
    // failing means the buffer was not filled.
    EXPECT_NE(first, second);
    EXPECT_NE(first, std::vector<std::uint8_t>(64));
}

TEST(X25519, DerivesRfc7748PublicKeys) {
    struct Case {
        std::string_view private_key;
        std::string_view public_key;
    };
    const Case cases[] = {
        {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
         "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
        {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
         "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
    };
    for (const auto& c : cases) {
        const auto public_key = x25519_public_key(unhex(c.private_key));
        ASSERT_TRUE(public_key.has_value());
        EXPECT_EQ(hex_lower(*public_key), c.public_key);
    }
    // Only exactly 32 bytes are taken: 31, 33 and none give no key.
    EXPECT_FALSE(x25519_public_key(std::vector<std::uint8_t>(31, 1)));
    EXPECT_FALSE(x25519_public_key(std::vector<std::uint8_t>(33, 1)));
    EXPECT_FALSE(x25519_public_key({}));
}

TEST(X25519, GeneratesAClampedKeyAndItsPublicKey) {
    const X25519KeyPair pair = x25519_generate();
    ASSERT_EQ(pair.private_key.size(), 32U);
    // Clamping clears the low three bits of the first byte. In the last byte it clears bit 7 and
    // sets bit 6, hence the mask 0xC0 compared with 0x40.
    EXPECT_EQ(pair.private_key[0] & 7, 0);
    EXPECT_EQ(pair.private_key[31] & 0xC0, 0x40);
    EXPECT_EQ(x25519_public_key(pair.private_key), pair.public_key);
    // A second generated pair must differ, so each key comes from fresh randomness.
    EXPECT_NE(x25519_generate().public_key, pair.public_key);
}

}  // namespace
}  // namespace korvelant::core

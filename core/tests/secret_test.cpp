/*
 * Checks that SecretString leaves no readable trace of its bytes once it is destroyed, moved from,
 * copy-assigned over, cleared or grown out of its inline buffer. Slot constructs the object in
 * zeroed storage the test owns, so the bytes can still be inspected after the destructor has run.
 * all_zero checks a whole range, including the spare capacity past the size. holds_piece_of
 * searches raw memory for any 4-byte run of the secret, so even a partial leftover fails the test.
 */
#include "korvelant/core/secret.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <optional>
#include <span>
#include <string>

namespace korvelant::core {
namespace {

constexpr std::string_view k_short = "Sh0rt-s3cret!";  // fits the inline buffer
constexpr std::string_view k_long = "L0ng-s3cret-that-needs-a-heap-block-of-its-own";

// A zero size returns true, since there is nothing to inspect.
bool all_zero(const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] != 0) return false;
    }
    return true;
}

// True when any four consecutive bytes of the secret appear in the memory.
bool holds_piece_of(std::span<const unsigned char> memory, std::string_view secret) {
    // Seeing the raw bytes as characters lets string_view::find search them for each piece.
    const std::string_view bytes{reinterpret_cast<const char*>(memory.data()), memory.size()};
    // For "abcdef" the pieces checked are "abcd", "bcde" and "cdef". A secret shorter than four
    // bytes yields no piece and is always reported as absent.
    for (std::size_t i = 0; i + 4 <= secret.size(); ++i) {
        if (bytes.find(secret.substr(i, 4)) != std::string_view::npos) return true;
    }
    return false;
}

// Storage of our own for one SecretString, so its bytes can still be read after its destructor ran.
class Slot {
public:
    // Placement new builds the object inside storage_, so any inline buffer lies within bytes().
    SecretString* make(std::string_view text) { return new (storage_) SecretString{text}; }
    // The pointer comes from the raw array rather than from the result of new, so launder is
    // needed to reach the object living there.
    SecretString* get() { return std::launder(reinterpret_cast<SecretString*>(storage_)); }
    // Runs only the destructor; storage_ stays alive and readable for the checks that follow.
    void destroy() { get()->~SecretString(); }
    std::span<const unsigned char> bytes() const { return storage_; }
    bool holds(const char* p) const {
        const auto* q = reinterpret_cast<const unsigned char*>(p);
        // std::less<> orders any two pointers, even unrelated ones, so a heap pointer can be
        // tested against the array's bounds. The result is true only for addresses in [storage_,
        // storage_ + size).
        return !std::less<>{}(q, storage_ + 0) && std::less<>{}(q, storage_ + sizeof storage_);
    }

private:
    // Zeroed first, so every byte read later has a defined value.
    alignas(SecretString) unsigned char storage_[sizeof(SecretString)]{};
};

TEST(SecretString, DestructionWipesTheInlineBufferUpToCapacity) {
    Slot slot;
    const SecretString* s = slot.make(k_short);
    ASSERT_TRUE(slot.holds(s->data())) << "a short secret is expected to live inline";
    // The inline buffer's position inside the slot is measured before destruction, because data()
    // cannot be called afterwards.
    const auto offset = static_cast<std::size_t>(reinterpret_cast<const unsigned char*>(s->data()) -
                                                 slot.bytes().data());
    // Wiping up to the capacity, not just the size, is what this test checks, so the capacity is
    // also read while the object still exists.
    const std::size_t capacity = s->capacity();
    ASSERT_GE(capacity, k_short.size());
    slot.destroy();
    const auto inline_buffer = slot.bytes().subspan(offset, capacity);
    EXPECT_TRUE(all_zero(reinterpret_cast<const char*>(inline_buffer.data()), inline_buffer.size()));
}

TEST(SecretString, LeavesNoPieceOfTheSecretInItsOwnStorage) {
    for (const auto secret : {k_short, k_long}) {
        SCOPED_TRACE(secret);
        {  // destroyed
            Slot slot;
            slot.make(secret);
            slot.destroy();
            EXPECT_FALSE(holds_piece_of(slot.bytes(), secret));
        }
        {  // grown out of the inline buffer by appending
            Slot slot;
            SecretString* s = slot.make(secret);
            // Appending k_long pushes even the long secret past its current buffer. The check
            // below runs while the object is still alive, so any old buffer must be wiped at the
            // moment of growth, not only at destruction.
            s->append(k_long);
            s->push_back('!');
            EXPECT_EQ(s->view(), std::string{secret} + std::string{k_long} + "!");
            EXPECT_FALSE(holds_piece_of(slot.bytes(), secret));
            slot.destroy();
        }
    }
}

TEST(SecretString, MovedFromHoldsNothingUpToCapacity) {
    // No previous target: move construction; otherwise move assignment over what the target held.
    const std::optional<std::string_view> previous_values[] = {std::nullopt, "", k_short, k_long};
    for (const auto secret : {k_short, k_long}) {
        for (const auto& previous : previous_values) {
            SCOPED_TRACE(testing::Message() << secret << " over " << previous.value_or("(none)"));
            Slot slot;
            SecretString* source = slot.make(secret);
            std::optional<SecretString> target;
            if (previous) {
                target.emplace(*previous);
                *target = std::move(*source);
            } else {
                target.emplace(std::move(*source));
            }
            EXPECT_EQ(target->view(), secret);
            // The target's spare capacity must be zero, so a longer previous value (k_long under
            // k_short) leaves no tail behind the new one.
            EXPECT_TRUE(all_zero(target->data() + target->size(), target->capacity() - target->size()));
            EXPECT_TRUE(source->empty());
            // The source must be emptied and also zeroed across its whole capacity.
            EXPECT_TRUE(all_zero(source->data(), source->capacity()));
            EXPECT_FALSE(holds_piece_of(slot.bytes(), secret));
            slot.destroy();
        }
    }
}

TEST(SecretString, CopyAssignAndClearLeaveNoOldTail) {
    SecretString s{k_long};
    const SecretString shorter{std::string_view{"ab"}};
    // Copying a two-byte value over k_long must zero the old tail left past the new size.
    s = shorter;
    EXPECT_EQ(s.view(), "ab");
    EXPECT_TRUE(all_zero(s.data() + s.size(), s.capacity() - s.size()));

    s = SecretString{k_long};
    s.clear();
    EXPECT_TRUE(s.empty());
    // clear keeps the buffer, as the capacity check shows, but must zero every byte of it.
    EXPECT_GE(s.capacity(), k_long.size());
    EXPECT_TRUE(all_zero(s.data(), s.capacity()));
}

}  // namespace
}  // namespace korvelant::core

#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvelant::core {

// Overwrites memory with zeros in a way the optimiser may not drop.
void secure_wipe(void* data, std::size_t size) noexcept;

// An allocator that zeroes every block before it is returned to the heap.
template <class T>
struct ZeroingAllocator {
    using value_type = T;
    ZeroingAllocator() noexcept = default;
    template <class U>
    ZeroingAllocator(const ZeroingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        secure_wipe(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <class U>
    bool operator==(const ZeroingAllocator<U>&) const noexcept { return true; }
};

// Secret bytes (keys, challenges, proofs, frame bodies). The allocator wipes the whole capacity
// when the buffer is released or grows.
using SecretBytes = std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t>>;

// The string type whose heap blocks are wiped on release. Short strings live inline where no
// allocator sees them, so secrets use SecretString below, which wipes the inline buffer too.
using ZeroingString = std::basic_string<char, std::char_traits<char>, ZeroingAllocator<char>>;

// A secret text (device and lease tokens, base64 keys, JSON that carries them). The whole buffer, up
// to its capacity, is wiped on destruction, on assignment and when moved from.
class SecretString {
public:
    SecretString() = default;
    explicit SecretString(std::string_view text) : value_(text) {}
    explicit SecretString(const char* text) : SecretString(std::string_view{text}) {}
    explicit SecretString(ZeroingString&& text) noexcept : value_(std::move(text)) {}
    SecretString(const SecretString& other) : value_(other.value_) {}
    SecretString(SecretString&& other) noexcept : value_(std::move(other.value_)) { other.wipe(); }
    SecretString& operator=(const SecretString& other) {
        if (this != &other) {
            wipe();
            value_ = other.value_;
        }
        return *this;
    }
    SecretString& operator=(SecretString&& other) noexcept {
        if (this != &other) {
            wipe();
            value_ = std::move(other.value_);
            other.wipe();
        }
        return *this;
    }
    ~SecretString() { wipe(); }

    std::string_view view() const noexcept { return value_; }
    const char* data() const noexcept { return value_.data(); }
    std::size_t size() const noexcept { return value_.size(); }
    bool empty() const noexcept { return value_.empty(); }
    std::size_t capacity() const noexcept { return value_.capacity(); }

    void append(std::string_view text) { reserve_for(text.size()); value_.append(text); }
    void push_back(char c) { reserve_for(1); value_.push_back(c); }
    void reserve(std::size_t n) { reserve_for(n > value_.size() ? n - value_.size() : 0); }
    void clear() noexcept { wipe(); }

    // Growth by the allocator would wipe the old heap block but not an inline one: move out of the
    // inline buffer explicitly so every old copy is wiped.
    void reserve_for(std::size_t extra) {
        if (value_.size() + extra <= value_.capacity()) return;
        ZeroingString grown;
        grown.reserve(std::max(value_.capacity() * 2, value_.size() + extra));
        grown.assign(value_);
        wipe();
        value_ = std::move(grown);
    }

    friend bool operator==(const SecretString& a, const SecretString& b) noexcept {
        return a.value_ == b.value_;
    }

private:
    void wipe() noexcept {
        secure_wipe(value_.data(), value_.capacity());
        value_.clear();
    }

    ZeroingString value_;
};

inline std::span<const std::uint8_t> as_bytes(std::string_view text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view as_text(std::span<const std::uint8_t> bytes) noexcept {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace korvelant::core

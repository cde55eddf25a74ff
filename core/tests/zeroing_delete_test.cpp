// Built only without sanitizers, where the zeroing operator delete is linked into this program.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

// Returns the load base of the module holding `address`, or null when dladdr finds no module for
// it.
const void* module_base(const void* address) {
    Dl_info info{};
    return ::dladdr(address, &info) != 0 ? info.dli_fbase : nullptr;
}

void local_function() {}

// Compares the module of each operator delete overload with this program's own module, so a delete
// resolved from a shared C++ library fails the test.
TEST(ZeroingDelete, IsTheProgramsOwnOperatorDelete) {
    const auto unsized = static_cast<void (*)(void*) noexcept>(&::operator delete);
    const auto sized = static_cast<void (*)(void*, std::size_t) noexcept>(&::operator delete);
    // The aligned overload checked is the array form.
    const auto aligned = static_cast<void (*)(void*, std::align_val_t) noexcept>(&::operator delete[]);
    const void* program = module_base(reinterpret_cast<const void*>(&local_function));
    ASSERT_NE(program, nullptr);
    EXPECT_EQ(module_base(reinterpret_cast<const void*>(unsized)), program);
    EXPECT_EQ(module_base(reinterpret_cast<const void*>(sized)), program);
    EXPECT_EQ(module_base(reinterpret_cast<const void*>(aligned)), program);
}

TEST(ZeroingDelete, EveryFormStillGivesMemoryBack) {
    struct alignas(64) Wide {
        unsigned char bytes[64];
    };
    // Each round pairs every new form with its matching delete, including the nothrow, aligned and
    // sized aligned array overloads.
    for (int round = 0; round < 1000; ++round) {
        delete new std::uint64_t{42};
        delete[] new char[100];
        auto* wide = new Wide{};
        // The alignas(64) type goes through aligned new, so its address must be a multiple of 64.
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(wide) % 64, 0U);
        delete wide;
        delete[] new Wide[3];
        ::operator delete(::operator new(24), std::nothrow);
        ::operator delete[](::operator new[](24), std::nothrow);
        ::operator delete(::operator new(24, std::align_val_t{128}), std::align_val_t{128}, std::nothrow);
        ::operator delete[](::operator new[](24, std::align_val_t{128}), std::align_val_t{128}, std::nothrow);
        ::operator delete[](::operator new[](24, std::align_val_t{128}), 24, std::align_val_t{128});
    }
    std::vector<std::string> grown;
    // Vector growth frees old buffers through operator delete while moved contents must survive;
    // the last element, i = 999, gets 'a' + 999 % 26 = 'l'.
    for (int i = 0; i < 1000; ++i) grown.push_back(std::string(40, static_cast<char>('a' + i % 26)));
    EXPECT_EQ(grown.back(), std::string(40, 'a' + 999 % 26));
    // make_shared allocates and later releases one block for the count and the string together.
    EXPECT_EQ(*std::make_shared<std::string>(100, 'x'), std::string(100, 'x'));
}

}  // namespace

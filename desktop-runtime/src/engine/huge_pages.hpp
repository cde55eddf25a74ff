#pragma once

// The repair's whole-archive buffers (tens of MiB) are filled once, front to back. Each fresh 4 KiB
// page costs a page fault, and in a virtual machine a fault can cost more than the work on the
// page's bytes; so such buffers ask the kernel for 2 MiB pages where it offers them.

#include <sys/mman.h>

#include <cstdint>
#include <span>

namespace korvelant::runtime::engine_detail {

inline constexpr std::size_t k_huge_page = 2 * 1024 * 1024;

// Advises the whole huge pages inside `buffer`; a kernel without them (or with them switched off)
// refuses, and the buffer simply keeps small pages.
inline void prefer_huge_pages(std::span<std::uint8_t> buffer) noexcept {
    if (buffer.size() < 2 * k_huge_page) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
    const std::uintptr_t first = (begin + k_huge_page - 1) & ~std::uintptr_t{k_huge_page - 1};
    const std::uintptr_t last = (begin + buffer.size()) & ~std::uintptr_t{k_huge_page - 1};
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace korvelant::runtime::engine_detail

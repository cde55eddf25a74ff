#pragma once

// Makes one system call fail with a chosen error number, for the rest of the calling process: the
// way tests reach the failure paths of calls that never fail on a healthy machine. Use it only in a
// child process (run_in_child, a death test): a filter cannot be removed.

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>

namespace korvelant::testing {

// Only calls whose argument `index` (0-5) has `value` in its low 32 bits.
struct SyscallArgument {
    unsigned index;
    std::uint32_t value;
};

// False when the filter cannot be installed.
inline bool fail_syscall_with(long number, int error, std::optional<SyscallArgument> argument = std::nullopt) {
    const auto nr = static_cast<std::uint32_t>(number);
    const auto errno_action = SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA);
    const std::uint32_t arg_offset =
        argument ? static_cast<std::uint32_t>(offsetof(seccomp_data, args) + argument->index * sizeof(std::uint64_t)) : 0;
    const std::uint32_t arg_value = argument ? argument->value : 0;
    // With no argument to compare, the comparison is skipped by jumping straight to the error.
    const unsigned char skip_arg = argument ? 0 : 2;
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, skip_arg, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg_offset),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arg_value, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, errno_action),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace korvelant::testing

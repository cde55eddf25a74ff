#pragma once

// The fields of a /proc/<pid>/stat text that tell one process from a later one with the same id:
// its state and its start time (field 22, clock ticks after boot).

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvelant::core {

struct ProcStat {
    char32_t state = 0;
    std::uint64_t start_time = 0;
    bool operator==(const ProcStat&) const = default;
};

// The state and start time of a /proc/<pid>/stat text; fields are read after the LAST ")".
std::optional<ProcStat> parse_proc_stat(std::string_view text);

}  // namespace korvelant::core

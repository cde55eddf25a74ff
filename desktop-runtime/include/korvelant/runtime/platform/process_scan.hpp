#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvelant/core/proc_stat.hpp"
#include "korvelant/runtime/platform/desktop_platform.hpp"

namespace korvelant::runtime {

// The stat reader is shared with the helper, which tells a recorded engine from a later process.
using core::parse_proc_stat;
using core::ProcStat;

// The arguments of a /proc/<pid>/cmdline file. A command line rewritten into one string is split
// again into words, shell fashion.
std::vector<std::string> split_cmdline(std::span<const std::uint8_t> bytes);

// An argument "--type" or one beginning with "--type=" marks one of the client's child processes.
bool has_type_argument(std::span<const std::string> args);

// The value of the last --proxy-pac-url, joined ("=value") or as the following argument.
std::optional<std::string> pac_url_from_cmdline(std::span<const std::string> args);

// The file name an `exe` link target names for the scan: the last component with one " (deleted)"
// removed, invalid UTF-8 replaced; nothing when there is none or it is "..".
std::optional<std::string> executable_name(std::string_view link_target);

// One candidate: a Discord main process owned by `uid` with the same start time at both stat reads.
std::optional<DiscordProcess> read_discord_process(std::uint32_t pid, const std::string& proc_root,
                                                   std::uint32_t uid);

// The Discord main process of `uid` with the lowest pid, or nothing; fails only when `proc_root`
// cannot be listed.
std::expected<std::optional<DiscordProcess>, DiscordProcessError> scan_discord_processes(
    const std::string& proc_root, std::uint32_t uid);

}  // namespace korvelant::runtime

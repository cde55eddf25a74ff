/*
 * The first argument names a command group, which is looked up in k_groups; the remaining
 * arguments go to that group's function. It also provides the helpers the groups share: usage,
 * which writes to standard error and returns k_usage, the 1 MiB option-file reader, and the
 * "--name value" option parser.
 */
#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string_view>
#include <vector>

#include "commands.hpp"
#include "korvelant/core/fd_io.hpp"
#include "korvelant/core/unique_fd.hpp"

namespace korvelant::devtool {

int usage(std::string_view text) {
    std::cerr << "usage: korvelant-devtool " << text << '\n';
    return k_usage;
}

std::optional<std::string> read_option_file(std::string_view path) {
    constexpr std::size_t k_limit = 1024 * 1024;
    const core::UniqueFd fd{::open(std::string{path}.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)};
    if (!fd) return std::nullopt;
    // One byte over the limit is requested so a file larger than 1 MiB is rejected instead of
    // truncated.
    const auto text = core::read_at_most(fd.get(), k_limit + 1);
    if (!text || text->size() > k_limit) return std::nullopt;
    return std::string{text->view()};
}

// An odd count, a word without "--", a name not in `allowed`, or a repeated name all give nullopt.
// "--a 1 --a 2" fails on the second emplace.
std::optional<Options> parse_options(Args args, std::initializer_list<std::string_view> allowed) {
    Options options;
    if (args.size() % 2 != 0) return std::nullopt;
    for (std::size_t i = 0; i < args.size(); i += 2) {
        const std::string_view name = args[i];
        if (!name.starts_with("--")) return std::nullopt;
        const std::string_view key = name.substr(2);
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) return std::nullopt;
        if (!options.emplace(key, args[i + 1]).second) return std::nullopt;
    }
    return options;
}

namespace {

struct Group {
    std::string_view name;
    int (*run)(Args);
};

// Each command group adds its row here.
constexpr Group k_groups[] = {
    {"api", api_command},
    {"manifest", manifest_command},
    {"settings", settings_command},
    {"discord", discord_command},
    {"frame", frame_command},
    {"store", store_command},
    {"engine", engine_command},
    {"helper", helper_command},
    {"controller", controller_command},
    {"panel", panel_command},
    {"session", session_command},
};

}  // namespace
}  // namespace korvelant::devtool

int main(int argc, char** argv) {
    using namespace korvelant::devtool;
    std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.empty()) return usage("<group> <command> [options]");
    for (const auto& group : k_groups) {
        // The first row whose name matches wins. The group receives the arguments after its name.
        if (group.name == args.front()) return group.run(Args{args}.subspan(1));
    }
    return usage("<group> <command> [options]: unknown group");
}

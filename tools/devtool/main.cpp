#include <cstdio>
#include <iostream>
#include <string_view>
#include <vector>

#include "commands.hpp"

namespace korvelant::devtool {

int usage(std::string_view text) {
    std::cerr << "usage: korvelant-devtool " << text << '\n';
    return k_usage;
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
    {"controller", controller_command},
};

}  // namespace
}  // namespace korvelant::devtool

int main(int argc, char** argv) {
    using namespace korvelant::devtool;
    std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.empty()) return usage("<group> <command> [options]");
    for (const auto& group : k_groups) {
        if (group.name == args.front()) return group.run(Args{args}.subspan(1));
    }
    return usage("<group> <command> [options]: unknown group");
}

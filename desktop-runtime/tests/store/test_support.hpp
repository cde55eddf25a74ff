#pragma once

// What the store's tests add to korvelant/testing/fixtures.hpp: file modes and leftover temporary
// files.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "korvelant/testing/fixtures.hpp"

namespace korvelant::testing {

inline mode_t mode_of(const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Names in `dir` that start with `prefix` (temporary files left behind).
inline std::vector<std::string> names_starting_with(const fs::path& dir, std::string_view prefix) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(prefix)) names.push_back(name);
    }
    return names;
}

}  // namespace korvelant::testing

/*
 * Checks the order in which the pairing device name is chosen: the HOSTNAME variable, then
 * COMPUTERNAME, then the given file, then the default name. A source is passed over when trimming
 * leaves nothing or its bytes are not UTF-8. The chosen name is cut to 64 characters, counted as
 * characters rather than bytes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "korvelant/runtime/session/device_name.hpp"
#include "korvelant/testing/fixtures.hpp"

namespace korvelant::runtime {
namespace {

struct Case {
    std::string_view name;
    std::map<std::string, std::string> variables;
    std::optional<std::string> file;  // none: no file
    std::string expected;
};

TEST(PairingDeviceName, TakesTheFirstUsableSource) {
    const std::string seventy(70, 'h');
    const std::string accented = std::string(63, 'a') + "\xC3\xA9\xC3\xA9";  // 65 characters, 67 bytes
    const std::vector<Case> cases{
        {"trimmed HOSTNAME", {{"HOSTNAME", "  estacao \n"}, {"COMPUTERNAME", "pc"}}, "file", "estacao"},
        {"blank HOSTNAME falls through", {{"HOSTNAME", " \t\xC2\xA0"}, {"COMPUTERNAME", "pc"}}, "file", "pc"},
        {"HOSTNAME that is not UTF-8", {{"HOSTNAME", "\xFF"}, {"COMPUTERNAME", "pc"}}, "file", "pc"},
        {"the file next", {}, " from-file\n", "from-file"},
        {"blank file", {}, "\n\n", std::string{k_default_device_name}},
        {"no source at all", {}, std::nullopt, std::string{k_default_device_name}},
        {"cut to 64 characters", {{"HOSTNAME", seventy}}, std::nullopt, std::string(64, 'h')},
        {"characters, not bytes", {{"HOSTNAME", accented}}, std::nullopt, std::string(63, 'a') + "\xC3\xA9"},
    };
    const testing::TempDir dir;
    // One path is reused: it is removed before each row and written only when the row has
    // contents, so no row sees the previous row's file.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = dir / "hostname";
        std::filesystem::remove(file);
        if (c.file) testing::write_file(file, *c.file, 0644);
        // Serves variables from the row's map and answers none for any name it lacks.
        const auto lookup = [&](std::string_view name) -> std::optional<std::string> {
            const auto found = c.variables.find(std::string{name});
            if (found == c.variables.end()) return std::nullopt;
            return found->second;
        };
        EXPECT_EQ(pairing_device_name(lookup, file), c.expected);
    }
}

}  // namespace
}  // namespace korvelant::runtime

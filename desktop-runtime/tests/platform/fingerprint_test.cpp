/*
 * Pins down how a device fingerprint comes from the machine id: the digest of a normalised id,
 * which id texts are accepted, how an id file is read, and when the second source is used. The
 * free functions are called directly, and LinuxPlatform is pointed at temporary files in place of
 * the system paths.
 */
#include <gtest/gtest.h>

#include "korvelant/runtime/platform/device_fingerprint.hpp"
#include "korvelant/runtime/platform/linux_platform.hpp"
#include "test_support.hpp"

namespace korvelant::runtime {
namespace {

using korvelant::testing::TempDir;
using korvelant::testing::write_file;

// k_id is already in normalised form, so every accepted variant below must map back to it.
constexpr std::string_view k_id = "0123456789abcdef0123456789abcdef";
// SHA-256 over the 70-byte input for k_id, computed independently of this code.
constexpr std::string_view k_id_fingerprint = "847c660569b2d1d88e962c9fe926f5768c92f545a7c36e171b2c86d7db583fd2";

TEST(Fingerprint, DigestMatchesAnIndependentComputation) {
    EXPECT_EQ(fingerprint_of_machine_id(k_id), k_id_fingerprint);
}

TEST(Fingerprint, NormalisesOnlyTheAcceptedForms) {
    struct Case {
        std::string name;
        std::string text;
        std::optional<std::string> expected;
    };
    const std::string id{k_id};
    // The accepted forms are 32 hex digits, or 36 characters with dashes at indices 8, 13, 18 and
    // 23, in either case and after trimming space, tab, LF, FF and CR. The output is lower case
    // without dashes. The all-0 and all-f ids are refused even though they are well formed.
    const Case cases[] = {
        {"plain", id, id},
        {"line feed", id + "\n", id},
        {"all five trimmed characters", " \t\n\f\r" + id + "\r\f\n\t ", id},
        {"vertical tab is not trimmed", "\v" + id + "\v", std::nullopt},
        {"no-break space is not trimmed", "\u00a0" + id, std::nullopt},
        {"grouped upper case", "01234567-89AB-CDEF-0123-456789ABCDEF", id},
        {"upper case", "0123456789ABCDEF0123456789ABCDEF", id},
        {"dash at 9 instead of 8", "012345678-9ab-cdef-0123-456789abcdef", std::nullopt},
        {"36 without dashes", id + "0123", std::nullopt},
        {"34 characters", id + "01", std::nullopt},
        {"31 characters", id.substr(1), std::nullopt},
        {"a g", "g" + id.substr(1), std::nullopt},
        {"inner space", id.substr(0, 16) + " " + id.substr(17), std::nullopt},
        {"all zero", std::string(32, '0'), std::nullopt},
        {"all upper F", std::string(32, 'F'), std::nullopt},
        {"all f grouped", "ffffffff-ffff-ffff-ffff-ffffffffffff", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        // Names the failing case in the test output.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(normalize_machine_id(c.text), c.expected);
    }
}

TEST(Fingerprint, ReadsAtMost128BytesOfUtf8) {
    TempDir dir;
    const auto path = [&](const char* name) { return (dir / name).string(); };
    // 127 spaces plus x is exactly 128 bytes and comes back untrimmed. At 129 bytes the file is
    // one over the limit and is rejected, not truncated.
    write_file(dir / "128", std::string(127, ' ') + "x", 0644);
    write_file(dir / "129", std::string(129, ' '), 0644);
    write_file(dir / "large", std::string(1 << 20, 'a'), 0644);
    // The lone byte 0xE9 has none of the continuation bytes UTF-8 requires, so the file is
    // rejected.
    write_file(dir / "latin1", "caf\xe9", 0644);
    write_file(dir / "empty", "", 0644);
    EXPECT_EQ(std::get<std::string>(read_machine_id_file(path("128"))).size(), 128U);
    EXPECT_TRUE(std::holds_alternative<MachineIdRejected>(read_machine_id_file(path("129"))));
    EXPECT_TRUE(std::holds_alternative<MachineIdRejected>(read_machine_id_file(path("large"))));
    EXPECT_TRUE(std::holds_alternative<MachineIdRejected>(read_machine_id_file(path("latin1"))));
    // An empty file reads as an empty string, not as unavailable; normalisation is what refuses it
    // afterwards.
    EXPECT_EQ(std::get<std::string>(read_machine_id_file(path("empty"))), "");
    // A missing file is Unavailable, a different result from Rejected.
    EXPECT_TRUE(std::holds_alternative<MachineIdUnavailable>(read_machine_id_file(path("missing"))));
    // A directory opens but cannot be read.
    EXPECT_TRUE(std::holds_alternative<MachineIdUnavailable>(read_machine_id_file(dir.path().string())));
}

TEST(Fingerprint, FallsBackOnlyWhenTheFirstSourceIsUnavailable) {
    struct Case {
        std::string name;
        std::optional<std::string> first;  // nothing: missing file
        std::optional<std::string> second;
        std::optional<std::string> expected;
    };
    const std::string id{k_id};
    const std::string fp{k_id_fingerprint};
    // A second valid id that differs from k_id, so a matching fingerprint proves the first file
    // was used.
    const std::string other = "fedcba9876543210fedcba9876543210";
    // Only a missing first file moves on to dbus-machine-id. A first file that exists but is too
    // long, not UTF-8, malformed or the all-0 id gives no fingerprint, even when the second file
    // holds a valid id.
    const Case cases[] = {
        {"first valid", id + "\n", other, fp},
        {"first missing, second valid", std::nullopt, id, fp},
        {"both missing", std::nullopt, std::nullopt, std::nullopt},
        {"first too long", std::string(200, 'a'), id, std::nullopt},
        {"first not UTF-8", "\xff\xfe", id, std::nullopt},
        {"first malformed", "not an id", id, std::nullopt},
        {"first placeholder", std::string(32, '0'), id, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.first) write_file(dir / "machine-id", *c.first, 0644);
        if (c.second) write_file(dir / "dbus-machine-id", *c.second, 0644);
        LinuxPlatform platform({.proc_root = "/proc",
                                .launchers = {},
                                .machine_id = (dir / "machine-id").string(),
                                .dbus_machine_id = (dir / "dbus-machine-id").string()},
                               std::nullopt);
        EXPECT_EQ(platform.device_fingerprint(), c.expected);
    }
}

}  // namespace
}  // namespace korvelant::runtime

/*
 * Checks the engine-diagnostics classifier, message sanitizer and candidate slot, each through a
 * table of named cases run under SCOPED_TRACE. The classify and message_of helpers hand the same
 * four redaction values to classify_engine_line and sanitize_engine_message, so every case is
 * judged against the same secrets. The cases pin down several things: which StartupFailure a
 * stderr line maps to, whether it is fatal, which native error number is taken from it, how
 * secrets, paths and control bytes are stripped and the length capped, and which of two offered
 * candidates EngineDiagnosticSlot keeps.
 */
#include <gtest/gtest.h>

#include <string>

#include "korvelant/helper/engine_diagnostics/diagnostics.hpp"

namespace korvelant::helper {
namespace {

using protocol::StartupFailure;

// k_slash_key differs from k_key only in its leading slash, so the message cases can show that a
// secret starting with a slash is redacted whole instead of being cut as a path.
const core::SecretString k_key{"q89iDbKLfIAisw2TNVU5bSxX0pM1MwmPa33wTfGIcPW="};
const core::SecretString k_slash_key{"/80dGnZGtVLqeo5ZGYR0gHfU9nG7RhkGa49eNaQWgQM="};
const core::SecretString k_hex{"abcdef1234567890abcdef1234567890abcdef1234567890abcdef1234567890"};
const core::SecretString k_password{"c2LvfvD8ETNcz0IiKGDku4R1e0HuMHU3"};

// A fresh vector is built on each call, and both helpers below use it, so classification and
// sanitizing always see the same four values.
std::vector<core::SecretString> redaction_values() { return {k_key, k_hex, k_password, k_slash_key}; }

// Returns nullopt when the line is not classified at all, which is what the cases with no expected
// failure check.
std::optional<DiagnosticCandidate> classify(std::string_view line) {
    const auto values = redaction_values();
    return classify_engine_line(line, values);
}

// Reduces the sanitized message to its text and maps an absent message to nullopt, so a whole
// case, including a dropped message, can be compared with one EXPECT_EQ.
std::optional<std::string> message_of(std::string_view line) {
    const auto values = redaction_values();
    auto message = sanitize_engine_message(line, values);
    if (!message) return std::nullopt;
    return message->text();
}

// Each case gives the expected failure, or nullopt when the line must stay unclassified. fatal
// defaults to false and is compared only when a candidate exists. The names state the precedence
// being pinned: "bind:" counts but bare "bind" does not, "cannot" is a gate word only with its
// trailing space, and "start service" alone marks a line fatal.
TEST(EngineLineClass, FollowsTheTableTopToBottom) {
    struct Case {
        std::string_view name;
        std::string line;
        std::optional<StartupFailure> failure;
        bool fatal = false;
    };
    const Case cases[] = {
        {"fatal tun inbound", "FATAL[0000] start service: start inbound/tun[applications]: configure tun interface: x",
         StartupFailure::configure_interface, true},
        {"socks listener beats tun", "ERROR error[x] start inbound/socks[probe]: listen tcp 127.0.0.1:1: bind: in use inbound/tun[",
         StartupFailure::bind_listener, false},
        {"socks without listener", "error: start inbound/socks[probe]: refused", std::nullopt},
        {"failed and nothing else", "something failed here", std::nullopt},
        {"failed with fatal", "fatal: something failed here", StartupFailure::unknown_startup, true},
        {"start service is fatal", "start service: it failed", StartupFailure::unknown_startup, true},
        {"five bytes of bind", "bind:", StartupFailure::bind_listener},
        {"four bytes", "bind", std::nullopt},
        {"no gate word", "start wireguard now", std::nullopt},
        {"cannot needs its space", "cannotstart wireguard", std::nullopt},
        {"cannot with its space", "cannot start wireguard", StartupFailure::wireguard},
        {"driver", "error loading module tun: missing", StartupFailure::driver_load},
        {"driver before adapter", "failed to install driver; create adapter", StartupFailure::driver_load},
        {"adapter", "error: failed to setup adapter", StartupFailure::create_adapter},
        {"session", "unable to StartSession", StartupFailure::start_session},
        {"address", "error: set ipv6 address: exists", StartupFailure::configure_address},
        {"dns", "error: set ipv4 dns: refused", StartupFailure::configure_dns},
        {"options", "error: set ipv4 options: refused", StartupFailure::configure_options},
        {"routes", "error: CreateIpForwardEntry2 failed", StartupFailure::configure_routes},
        {"wireguard before tun configure", "error: start wireguard: configure tun interface", StartupFailure::wireguard},
        {"tun configure", "error: configure tun interface: busy", StartupFailure::configure_interface},
        {"listener alone", "error: listen udp 127.0.0.1:53: refused", StartupFailure::bind_listener},
        {"upper case", "FATAL START SERVICE: CREATE ADAPTER", StartupFailure::create_adapter, true},
        {"permission denied gate", "permission denied: endpoint/wireguard[wg]", StartupFailure::wireguard},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto candidate = classify(c.line);
        // ASSERT ends the case when presence differs, so the dereference of c.failure below only
        // runs when both sides hold a value.
        ASSERT_EQ(candidate.has_value(), c.failure.has_value());
        if (!candidate) continue;
        EXPECT_EQ(candidate->failure, *c.failure);
        EXPECT_EQ(candidate->fatal, c.fatal);
    }
}

// Each tail gets a "fatal: " prefix so the line always classifies, at least as unknown_startup,
// and native_code can be read even when the tail names no failure. The cases show the number
// rules. A hex code needs exactly eight digits after 0x and no letter before it, and it wins over
// an earlier decimal, as in "errno 5 code 0x00000010" giving 16. A decimal must fit in 32 bits and
// stand alone, and a rejected occurrence does not stop the search.
TEST(EngineLineNativeCode, TakesOnlyNumbersThatStandAsWords) {
    struct Case {
        std::string_view name;
        std::string_view tail;
        std::optional<std::uint32_t> code;
    };
    const Case cases[] = {
        {"os error", "open: no such file (os error 2)", 2},
        {"hex upper case", "code 0xDEADBEEF", 0xDEADBEEFU},
        {"hex seven digits", "code 0x1234567", std::nullopt},
        {"hex nine digits", "code 0x123456789", std::nullopt},
        {"hex after a letter", "errcode 0x12345678", std::nullopt},
        {"ntstatus", "ntstatus: 0xC0000022", 0xC0000022U},
        {"hresult", "hresult: 0x80070005.", 0x80070005U},
        {"hex before decimal", "errno 5 code 0x00000010", 16},
        {"eleven digits", "errno 12345678901", std::nullopt},
        {"after a letter", "xerrno 5", std::nullopt},
        {"digits then a letter", "errno 5x", std::nullopt},
        {"digits then underscore", "os error 2_", std::nullopt},
        {"every occurrence tried", "errno 5x then errno 7", 7},
        {"just above 32 bits", "error code: 4294967296", std::nullopt},
        {"largest", "error code: 4294967295", 4294967295U},
        {"windows error", "windows error 5", 5},
        {"win32 error", "win32 error 1168", 1168},
        {"error code without colon", "error code 87", 87},
        {"socket text without listener", "Only one usage of each socket address", std::nullopt},
        {"no number", "something went wrong", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto candidate = classify("fatal: " + std::string{c.tail});
        ASSERT_TRUE(candidate);
        EXPECT_EQ(candidate->native_code, c.code);
    }
    // This line carries no number, yet its listener context plus the socket text yields 10048. The
    // "socket text without listener" case shows the same text alone gives nothing.
    const auto listener = classify("error: listen tcp: ONLY ONE USAGE OF EACH SOCKET ADDRESS is normally permitted");
    ASSERT_TRUE(listener);
    EXPECT_EQ(listener->native_code, 10048U);
    // With its second argument true, find_native_code maps this text to 10047 directly, without
    // going through classification.
    EXPECT_EQ(find_native_code("bind: an address incompatible with the requested protocol was used", true), 10047U);
}

// The cases show the sanitizer's rules. A path runs from its start to the end of the line. A path
// starts at a slash after a space, a quote or the line start, at a drive letter anywhere, or at a
// double slash. The URL case is cut at "p:/" because that matches the drive-letter pattern.
// Secrets match in any letter case. A secret keyword or invalid UTF-8 drops the whole message.
// Escape sequences and C0/C1 controls go, and a no-break space stays.
TEST(EngineMessage, KeepsNoSecretNoPathAndNoControl) {
    struct Case {
        std::string_view name;
        std::string line;
        std::optional<std::string> message;
    };
    // 7 + 504 = 511 bytes. Appending the two-byte "é" would end at byte 513, past the 512 cap, so
    // the character is dropped rather than split. One extra ASCII byte gives exactly 512, which is
    // kept.
    const std::string long_text = "fatal: " + std::string(504, 'a');  // 511 bytes
    const Case cases[] = {
        {"plain", "FATAL[0000] start service: failed", "FATAL[0000] start service: failed"},
        {"path after a space", "fatal: open /etc/sing-box/config.json: denied", "fatal: open [PATH REDACTED]"},
        {"path after a quote", "fatal: open \"/x\"", "fatal: open \"[PATH REDACTED]"},
        {"path at the start", "/usr/bin/x failed", "[PATH REDACTED]"},
        {"drive letter", "error: open C:\\Users\\x", "error: open [PATH REDACTED]"},
        {"drive letter anywhere", "error: openC:/x", "error: open[PATH REDACTED]"},
        {"url cut from its p", "fatal: via http://x", "fatal: via htt[PATH REDACTED]"},
        {"slash after a letter", "fatal: tcp/udp both", "fatal: tcp/udp both"},
        {"two slashes", "fatal: a//b", "fatal: a[PATH REDACTED]"},
        {"two backslashes", "fatal: a\\\\b", "fatal: a[PATH REDACTED]"},
        {"key in other case", "fatal: bad " + std::string{"Q83VEJRWEJCRZE8SNFZ4KKVN7XI0VNIQQ83VEJRWEJA="} + " end",
         "fatal: bad [REDACTED] end"},
        {"key holding a slash", "fatal: bad " + std::string{k_slash_key.view()}, "fatal: bad [REDACTED]"},
        {"key then a path", "fatal: key=" + std::string{k_slash_key.view()} + " /etc/sing-box/config.json",
         "fatal: key=[REDACTED] [PATH REDACTED]"},
        {"hex key", "fatal: " + std::string{k_hex.view()}, "fatal: [REDACTED]"},
        {"password", "fatal: auth " + std::string{k_password.view()} + ".", "fatal: auth [REDACTED]."},
        {"private_key keyword", "fatal: bad private_key", std::nullopt},
        {"Private-Key keyword", "fatal: bad Private-Key", std::nullopt},
        {"password keyword", "fatal: wrong PassWord", std::nullopt},
        {"pre shared key", "fatal: pre shared key missing", std::nullopt},
        {"access_token", "fatal: access_token missing", std::nullopt},
        {"colour codes", "\x1b[31mFATAL\x1b[0m start service", "FATAL start service"},
        {"unterminated csi", "fatal: abc\x1b[12", "fatal: abc"},
        {"title with bel", "\x1b]0;title\afatal: x", "fatal: x"},
        {"title with st", "\x1b]0;title\x1b\\fatal: x", "fatal: x"},
        {"lone escape", "fatal:\x1bx", "fatal:x"},
        {"invalid utf-8", "fatal: \xff", std::nullopt},
        {"controls dropped", "fatal:\ttab\r \xc2\x85next \xc2\xa0nbsp", "fatal:tab next \xc2\xa0nbsp"},
        {"only spaces left", "   \x1b]fatal\a", std::nullopt},
        {"cut before a split character", long_text + "\xc3\xa9tail", long_text},
        {"exactly 512", long_text + "b", long_text + "b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(message_of(c.line), c.message);
    }
}

// Losing the message to a keyword or invalid UTF-8 only clears startup_message. The failure kind
// and the native code, here 22 from "(os error 22)", are still taken from the line.
TEST(EngineMessage, LosingTheMessageKeepsTheCandidate) {
    const auto candidate = classify("FATAL[0000] start service: bad private_key (os error 22)");
    ASSERT_TRUE(candidate);
    EXPECT_EQ(candidate->failure, StartupFailure::unknown_startup);
    EXPECT_EQ(candidate->native_code, 22U);
    EXPECT_FALSE(candidate->startup_message);

    const auto invalid = classify("fatal: create adapter \xfe");
    ASSERT_TRUE(invalid);
    EXPECT_EQ(invalid->failure, StartupFailure::create_adapter);
    EXPECT_FALSE(invalid->startup_message);
}

// The cases imply an order of preference. Fatal beats non-fatal. After that, failure rank decides,
// and some kinds tie on rank, such as configure_dns with configure_routes. Next, having a native
// code wins, then having a message. A full tie keeps the first offer.
TEST(EngineDiagnosticSlot, KeepsTheMostTellingCandidate) {
    const auto message = protocol::RedactedEngineMessage::fixed("m");
    // Only the presence of native_code and startup_message matters here, so a code of 1 and the
    // fixed message "m" serve for every case.
    const auto make = [&](StartupFailure failure, bool fatal, bool code, bool with_message) {
        DiagnosticCandidate c;
        c.failure = failure;
        c.fatal = fatal;
        if (code) c.native_code = 1;
        if (with_message) c.startup_message = message;
        return c;
    };
    struct Case {
        std::string_view name;
        DiagnosticCandidate stored;
        DiagnosticCandidate later;
        bool replaced;
    };
    const Case cases[] = {
        {"lower rank, both fatal", make(StartupFailure::create_adapter, true, false, false),
         make(StartupFailure::wireguard, true, true, true), false},
        {"fatal beats rank", make(StartupFailure::create_adapter, false, true, true),
         make(StartupFailure::wireguard, true, false, false), true},
        {"higher rank", make(StartupFailure::configure_interface, false, true, true),
         make(StartupFailure::configure_routes, false, false, false), true},
        {"number wins a tie", make(StartupFailure::configure_dns, true, false, true),
         make(StartupFailure::configure_routes, true, true, false), true},
        {"message wins a tie", make(StartupFailure::bind_listener, false, true, false),
         make(StartupFailure::driver_load, false, true, true), true},
        {"equal keeps the earlier", make(StartupFailure::start_session, true, true, true),
         make(StartupFailure::create_adapter, true, true, true), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineDiagnosticSlot slot;
        // A fresh slot gives an empty snapshot before any offer.
        EXPECT_FALSE(snapshot_engine_diagnostic(slot));
        slot.offer(c.stored);
        slot.offer(c.later);
        // Whole candidates are compared, so the slot keeps exactly one of the two offers and never
        // merges fields from both.
        EXPECT_EQ(slot.content(), c.replaced ? c.later : c.stored);
    }
}

}  // namespace
}  // namespace korvelant::helper

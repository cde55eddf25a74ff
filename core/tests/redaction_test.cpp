// The diagnostics summary's redaction, one table: each rule, its stop characters, the white space it
// splits at, and the program's own secrets.

#include <gtest/gtest.h>

#include <string>

#include "korvelant/core/redaction.hpp"

namespace korvelant::core {
namespace {

// Checks the diagnostics summary's redaction against one table of input and expected output.
// rows() joins fixed rows with rows built for each rule's stop characters, and each row may carry
// the program's own secrets as three optional strings that default to empty. EveryRuleInOrder
// passes every row's text and secrets to redact_summary and compares the result exactly.
// SensitiveKeysIgnoreAsciiCase checks is_sensitive_key directly, with key names that must be
// flagged and near misses that must not be.
struct Row {
    std::string name;
    std::string text;
    std::string redacted;
    RedactionSecrets secrets = {};
};

// Returns the rows by value, so each call builds a fresh table; the fixed rows come first, then
// the generated stop-character rows.
std::vector<Row> rows() {
    // The first part has 16 characters and is redacted, while the "too short" row below uses 15
    // and must come back unchanged, which pins that length boundary.
    const std::string v1_token = "v1." + std::string(16, 'a') + "." + std::string(32, 'b');
    // The "too short" row below uses a shorter first part and 9 characters in the middle, and must
    // come back unchanged; "four parts" adds a fourth dotted part to this token and must also
    // stay.
    const std::string eyj_token = "eyJhbGciOi." + std::string(10, 'c') + "." + std::string(10, 'd');
    std::vector<Row> rows{
        // home directories
        {"home", "open /home/ana/docs/a.txt now", "open /home/<redacted>/docs/a.txt now"},
        {"home under /var", "/var/home/ana/x", "/var/home/<redacted>/x"},
        {"macOS home", "/Users/Ana/x", "/Users/<redacted>/x"},
        {"home stops at a slash, not at ?", "/home/ana?x=1 end", "/home/<redacted> end"},
        {"root loses its path, slashes too", "/root/.config/korvelant/a.json, x", "/root/<redacted>, x"},
        {"root stops at ?", "/root/a/b?c", "/root/<redacted>?c"},
        {"inside a word", "x/home/ana/y", "x/home/<redacted>/y"},
        {"drive, capitals kept", "C:\\USERS\\Ana\\AppData", "C:\\USERS\\<redacted>\\AppData"},
        {"drive with slashes", "c:/Users/ana/x", "c:/Users/<redacted>/x"},
        {"multi-byte name", "ação /home/joão/x", "ação /home/<redacted>/x"},
        // user information in URLs
        {"user and password", "https://ana:pw@host.example/path", "https://<redacted>@host.example/path"},
        {"the last at sign counts", "https://a@b@host/x", "https://<redacted>@host/x"},
        {"no user information", "https://host.example:443/p", "https://host.example:443/p"},
        // sensitive keys
        {"bare key", "password: hunter2 ok", "password: <redacted> ok"},
        {"bearer scheme with its credential", "authorization: Bearer abc.def x", "authorization: <redacted> x"},
        {"basic scheme without a credential", "token: basic", "token: <redacted>"},
        {"bare key at a line's end stays", "token:\nnext", "token: next"},
        {"a URL scheme is no key", "key://host/a", "key://host/a"},
        {"quoted key and value", R"({"api_key": "a\"b", "n": 1})", R"({"api_key": "<redacted>", "n": 1})"},
        {"quoted number stays", R"({"token": 42})", R"({"token": 42})"},
        {"quoted value to the text's end", R"("secret": "abc def)", R"("secret": "<redacted>")"},
        {"bare key with a quoted value", R"(password: "a b c" tail)", R"(password: "<redacted>" tail)"},
        {"after an opening parenthesis", "(token:abc,next)", "(token:<redacted>,next)"},
        {"empty value", "token:;x", "token:<redacted>;x"},
        {"passwd and cookie are keys", "passwd: a cookie: b", "passwd: <redacted> cookie: <redacted>"},
        {"but not words with =", "passwd=a cookie=b", "passwd=a cookie=b"},
        {"a key inside a word stays", "a.token: b", "a.token: b"},
        {"the summary's lease line", "lease_active: true", "lease_active: <redacted>"},
        // words
        {"query parameter", "see url?token=abc&x=1 now", "see url?token=<redacted> now"},
        {"scheme word in running text", "sent Bearer abc then", "sent Bearer <redacted> then"},
        {"authorization: flags with its colon", "AUTHORIZATION:\nxyz", "AUTHORIZATION: <redacted>"},
        {"password flags without one", "password\nhunter2", "password <redacted>"},
        {"signed v1 token", "t " + v1_token, "t <redacted>"},
        {"v1 token too short", "v1." + std::string(15, 'a') + "." + std::string(32, 'b'),
         "v1." + std::string(15, 'a') + "." + std::string(32, 'b')},
        {"JWT shape in quotes", "'" + eyj_token + "',", "<redacted>"},
        {"JWT shape too short", "eyJ." + std::string(9, 'c') + "." + std::string(10, 'd'),
         "eyJ." + std::string(9, 'c') + "." + std::string(10, 'd')},
        {"four parts", eyj_token + ".x", eyj_token + ".x"},
        {"white space runs become one space", "a \t\r\n b\u00a0c\u2028d\u3000e", "a b c d e"},
        // the program's secrets
        {"device token inside a word", "xdev-toky", "x<redacted>y", {"dev-tok", std::nullopt, std::nullopt}},
        {"every secret", "S1x S2y S3z", "<redacted> <redacted> <redacted>", {"S1x", "S2y", "S3z"}},
        {"empty secrets are skipped", "a b", "a b", {"", std::nullopt, ""}},
        {"lease token with two spaces", "detail: x abc  def", "detail: x <redacted>",
         {std::nullopt, "abc  def", std::nullopt}},
        {"lease token with a tab", "x abc\tdef y", "x <redacted> y", {std::nullopt, "abc\tdef", std::nullopt}},
        {"token holding a home path", "id q/home/abc", "id <redacted>", {"q/home/abc", std::nullopt, std::nullopt}},
    };
    // Each rule's stop characters.
    for (const char stop : std::string{" \"')?,]"}) {
        // For '?' the input "/root/a/b?c" becomes "/root/<redacted>?c", and for ' ' it becomes
        // "/root/<redacted> c": the slashes after /root/ are consumed and the stop character is
        // kept. Both ternary branches produce the stop followed by "c".
        rows.push_back({std::string{"/root/ stops at "} + stop, std::string{"/root/a/b"} + stop + "c",
                        std::string{"/root/<redacted>"} + (stop == ' ' ? "" : std::string{stop}) +
                            (stop == ' ' ? " c" : "c")});
    }
    // Unlike /root/, a slash also ends the /home/ name: "/home/a/c" becomes "/home/<redacted>/c".
    // '?' is not in this set, matching the fixed row in which /home/ runs past it.
    for (const char stop : std::string{"/ \"'),]"}) {
        rows.push_back({std::string{"/home/ stops at "} + stop, std::string{"/home/a"} + stop + "c",
                        std::string{"/home/<redacted>"} + (stop == ' ' ? " c" : std::string{stop} + "c")});
    }
    for (const char stop : std::string{" /\"')]"}) {
        rows.push_back({std::string{"authority stops at "} + stop, std::string{"http://u@h"} + stop + "c",
                        std::string{"http://<redacted>@h"} + (stop == ' ' ? " c" : std::string{stop} + "c")});
    }
    // The bare-value set also ends at ';' and '}', which no other rule stops at: "cookie:a;c"
    // becomes "cookie:<redacted>;c".
    for (const char stop : std::string{" ),;]}"}) {
        rows.push_back({std::string{"bare value stops at "} + stop, std::string{"cookie:a"} + stop + "c",
                        std::string{"cookie:<redacted>"} + (stop == ' ' ? " c" : std::string{stop} + "c")});
    }
    return rows;
}

TEST(Redaction, EveryRuleInOrder) {
    for (const auto& row : rows()) {
        // The trace carries the row's name into any failure, and EXPECT_EQ lets the loop go on, so
        // one run reports every failing row.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(redact_summary(row.text, row.secrets), row.redacted);
    }
}

// Keys that merely contain a sensitive word (x-Password, client_secret, LeaseId) must be flagged.
// Prefixes of a sensitive word, the empty key and a key with a non-ASCII letter must not be.
TEST(Redaction, SensitiveKeysIgnoreAsciiCase) {
    for (const std::string_view key : {"TOKEN", "x-Password", "passwd", "client_secret", "LeaseId", "Authorization",
                                       "credentials", "Cookie", "apikey"}) {
        EXPECT_TRUE(is_sensitive_key(key)) << key;
    }
    for (const std::string_view key : {"", "user", "tok", "pass", "autho", "kéy"}) {
        EXPECT_FALSE(is_sensitive_key(key)) << key;
    }
}

}  // namespace
}  // namespace korvelant::core

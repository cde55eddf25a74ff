// The checks in front of the dispatcher: the message's form, the page's origin, the permission table.

#include <gtest/gtest.h>

#include "korvelant/desktop/app/bridge.hpp"

namespace korvelant::desktop {
namespace {

// A message is one JSON object with a text "call" and an optional object "args". Anything else is
// refused, including unknown keys and repeated keys.
TEST(BridgeMessage, AcceptsOneCallWithAnObjectOfArguments) {
    struct Case {
        std::string_view name;
        std::string text;
        bool accepted;
    };
    // Each case holds one defect. A repeated "call" and two back-to-back values are refused rather
    // than resolved. The oversized case's padding alone is k_bridge_message_limit bytes, so the
    // text is over the limit whatever the limit is.
    const Case cases[] = {
        {"call and args", R"({"call":"status","args":{}})", true},
        {"no args", R"({"call":"status"})", true},
        {"args not an object", R"({"call":"status","args":[]})", false},
        {"args null", R"({"call":"status","args":null})", false},
        {"call not a text", R"({"call":1,"args":{}})", false},
        {"no call", R"({"args":{}})", false},
        {"unknown key", R"({"call":"status","args":{},"emit":"x"})", false},
        {"repeated call", R"({"call":"status","call":"quit_app"})", false},
        {"two values", R"({"call":"status"}{})", false},
        {"not UTF-8", "{\"call\":\"st\xff\"}", false},
        {"too large", R"({"call":"status","args":{"x":")" + std::string(k_bridge_message_limit, 'a') + "\"}}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_bridge_message(c.text).has_value(), c.accepted);
    }
    // Without "args", the parsed message still carries an object, so handlers always see one.
    auto call = read_bridge_message(R"({"call":"set_start_at_login"})");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->call, "set_start_at_login");
    EXPECT_EQ(call->args.type, core::json::Type::object);
}

// A page is ours only when the URI is the app scheme with host localhost exactly, with no user
// info, no port and no longer host. A missing path is still accepted.
TEST(AppPage, IsOurSchemeAndHostExactly) {
    struct Case {
        std::string_view uri;
        bool ours;
    };
    constexpr Case cases[] = {
        {"korvelant-app://localhost/index.html", true},
        {"korvelant-app://localhost/", true},
        {"korvelant-app://localhost", true},
        {"korvelant-app://localhost.evil/index.html", false},
        {"korvelant-app://evil/localhost/", false},
        {"korvelant-app://user@localhost/", false},
        {"korvelant-app://@localhost/", false},
        {"korvelant-app://localhost:80/", false},
        {"korvelant-app:/index.html", false},
        {"korvelant-apps://localhost/", false},
        {"http://localhost/", false},
        {"file:///index.html", false},
        {"about:blank", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(is_app_page(c.uri), c.ours);
    }
}

// '*' matches any run including an empty one, '?' matches exactly one character, and matching is
// case-sensitive. "a*b*c" against "aXbYbZc" shows that a star must be able to skip a 'b' that a
// later part of the pattern needs.
TEST(Glob, MatchesLiteralsStarsAndSingleCharacters) {
    struct Case {
        std::string_view pattern, text;
        bool match;
    };
    constexpr Case cases[] = {
        {"main", "main", true},     {"main", "main2", false}, {"main", "mai", false}, {"main", "Main", false},
        {"*", "anything", true},    {"m*", "main", true},     {"*n", "main", true},   {"m*x", "main", false},
        {"m?in", "main", true},     {"m?in", "mn", false},    {"**", "", true},       {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "aXbYbZ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.pattern << " ~ " << c.text);
        EXPECT_EQ(glob_match(c.pattern, c.text), c.match);
    }
}

// Every granted call passes only when both labels are "main" and the page is the app page.
// Changing either label, or the origin flag alone, refuses it.
TEST(Permissions, AllowTheNineteenCallsFromMainOnTheAppPageOnly) {
    const ShellConfig config = generated_context(panel_asset_table());
    const ResolvedPermissions& table = config.permissions;
    EXPECT_EQ(table.allowed.size(), 19U);
    for (const auto& [call, grants] : table.allowed) {
        SCOPED_TRACE(call);
        EXPECT_TRUE(call_allowed(table, call, "main", "main", true));
        EXPECT_FALSE(call_allowed(table, call, "other", "other", true)) << "another window";
        EXPECT_FALSE(call_allowed(table, call, "main", "main", false)) << "a page of another origin";
    }
    EXPECT_TRUE(call_allowed(table, "set_automatic", "main", "main", true)) << "granted; the dispatcher declines it";
    for (const std::string_view refused : {"event.emit", "plugin:window|show", "Status", "autostart.enable", ""}) {
        EXPECT_FALSE(call_allowed(table, refused, "main", "main", true)) << refused;
    }
}

// Listener ids are unique: a reused id is refused even for another event. Unlisten can be repeated
// without harm, and an event stays listened to while any id still holds it.
TEST(Listeners, KeepTheirEventsByIdAndRefuseReusedIds) {
    ViewListeners listeners;
    ASSERT_TRUE(listeners.listen({"korvelant://snapshot", 1}));
    ASSERT_TRUE(listeners.listen({"korvelant://snapshot", 2}));
    EXPECT_FALSE(listeners.listen({"korvelant://open-quit", 2}));
    EXPECT_FALSE(listeners.listens("korvelant://open-quit"));
    listeners.unlisten(1);
    EXPECT_TRUE(listeners.listens("korvelant://snapshot"));
    listeners.unlisten(2);
    listeners.unlisten(2);
    EXPECT_FALSE(listeners.listens("korvelant://snapshot"));
    // Ids 0 to k_listener_limit - 1 fill the table exactly, so the next one is refused; clear then
    // empties it.
    for (std::uint64_t id = 0; id < k_listener_limit; ++id) ASSERT_TRUE(listeners.listen({"e", id}));
    EXPECT_FALSE(listeners.listen({"e", k_listener_limit}));
    listeners.clear();
    EXPECT_FALSE(listeners.listens("e"));

    auto args = core::json::parse(R"({"event":"korvelant://snapshot","id":7})");
    ASSERT_TRUE(args);
    EXPECT_TRUE(read_listen_args(*args));
    // The refused arguments are an event name with a blank, a negative id, a missing id and an
    // unknown extra key.
    for (const std::string_view bad : {R"({"event":"a b","id":1})", R"({"event":"e","id":-1})", R"({"event":"e"})",
                                       R"({"event":"e","id":1,"handler":1})"}) {
        auto value = core::json::parse(bad);
        ASSERT_TRUE(value);
        EXPECT_FALSE(read_listen_args(*value)) << bad;
    }
}

}  // namespace
}  // namespace korvelant::desktop

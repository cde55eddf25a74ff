#include "korvelant/core/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

using namespace korvelant::core;

TEST(JsonParse, RefusesAZeroByteAnywhere) {
    using namespace std::string_literals;
    struct Case {
        std::string_view name;
        std::string text;
        bool accepted;
    };
    const Case cases[] = {
        {"plain object", R"({"a":1})", true},
        {"whitespace after", "{\"a\":1} \t\r\n", true},
        {"zero byte after an object", "{\"a\":1}\0"s, false},
        {"zero byte after a number", "2\0"s, false},
        {"zero byte after whitespace", "true \0"s, false},
        {"zero byte inside a string", "\"a\0b\""s, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(json::parse(c.text).has_value(), c.accepted);
    }
}

#pragma once

// The one strict JSON reader and the small ordered writer.
//
// Reading parses the whole text into a `json::Value` tree that keeps every member of an object in
// order, repeats included, and every number with the kind of token it came from, so a record
// reader can refuse a repeated field, a fraction where an integer belongs, or a value out of range.
// Record readers then walk the tree with `FieldSet` and the typed getters below.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "korvelant/core/secret.hpp"
#include "korvelant/core/time.hpp"
#include "korvelant/core/uuid.hpp"

namespace korvelant::core::json {

enum class Type : std::uint8_t {
    null,
    boolean,
    integer,           // a token with a minus sign: `integer` holds it
    unsigned_integer,  // a token without sign: `unsigned_integer` holds it
    floating,          // a fraction, an exponent or an integer too large for 64 bits; `text` holds the token
    string,
    array,
    object,
};

struct Value {
    Type type = Type::null;
    bool boolean = false;
    std::int64_t integer = 0;
    std::uint64_t unsigned_integer = 0;
    SecretString text;               // a string's contents, or a floating token as written
    std::vector<Value> items;        // array elements, or object member values
    std::vector<SecretString> keys;  // object member names, parallel to items, repeats kept
    std::size_t end = 0;             // byte offset just past the value in the text it came from
};

struct Error {
    std::string message;
    std::size_t offset = 0;  // where the reader stood when it failed
};

// "<message> at line L column C", counted as the reader would: lines from 1, columns in bytes.
std::string describe(const Error& error, std::string_view text);

constexpr std::size_t k_default_max_depth = 128;

// Exactly one JSON value with only space, tab, line feed or carriage return around it; strict
// UTF-8; no byte-order mark; at most `max_depth` nested arrays and objects.
std::expected<Value, Error> parse(std::string_view text, std::size_t max_depth = k_default_max_depth);

// --- typed getters --------------------------------------------------------------------------------

// What a value looks like in an error text: "null", "boolean `true`", "integer `-1`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string unexpected_text(const Value& value);

Error invalid_type(const Value& value, std::string_view expected);
Error invalid_value(const Value& value, std::string_view expected);

std::expected<bool, Error> get_bool(const Value& value);
std::expected<std::string_view, Error> get_string(const Value& value, std::string_view expected = "a string");
// A string's text moved out of the tree into a secret buffer.
std::expected<SecretString, Error> take_secret_string(Value& value, std::string_view expected = "a string");

// An unsigned integer of the given width; refuses negatives, fractions, exponents and values that
// do not fit. `-0` reads as 0.
std::expected<std::uint64_t, Error> get_unsigned(const Value& value, std::uint64_t max, std::string_view expected);

template <std::unsigned_integral T>
std::expected<T, Error> get(const Value& value, std::string_view expected) {
    auto v = get_unsigned(value, std::numeric_limits<T>::max(), expected);
    if (!v) return std::unexpected(std::move(v.error()));
    return static_cast<T>(*v);
}

std::expected<std::int64_t, Error> get_i64(const Value& value, std::string_view expected = "i64");

// An RFC 3339 date-time text with any offset, converted to UTC.
std::expected<UtcTime, Error> get_rfc3339(const Value& value);

inline bool is_null(const Value& value) noexcept { return value.type == Type::null; }

// --- records --------------------------------------------------------------------------------------

// `skip_once` passes over unknown names like `skip` but, as for known ones, refuses a name given twice.
enum class UnknownKeys : std::uint8_t { reject, skip, skip_once };

// The fields of one record. `read` walks an object's members in order: a known name seen a second
// time fails with "duplicate field `name`", an unknown name fails with "unknown field `name`, expected
// one of ..." under `reject` and is passed over (value unread) under `skip`; each known member's value
// goes to `on_field(index, value)`, whose error ends the walk. Afterwards `missing` gives the error
// for a required field that never came.
class FieldSet {
public:
    FieldSet(std::string_view record, std::initializer_list<std::string_view> names, UnknownKeys policy);

    template <class OnField>
    std::expected<void, Error> read(Value& object, OnField&& on_field) {
        if (object.type != Type::object) return std::unexpected(invalid_type(object, record_));
        for (std::size_t i = 0; i < object.keys.size(); ++i) {
            auto index = claim(object.keys[i].view(), object.items[i]);
            if (!index) return std::unexpected(std::move(index.error()));
            if (*index == k_skip) continue;
            auto outcome = on_field(*index, object.items[i]);
            if (!outcome) return outcome;
        }
        end_ = object.end;
        return {};
    }

    bool seen(std::size_t index) const noexcept { return (seen_ >> index) & 1U; }
    // Fails with "missing field `name`" unless the field came.
    std::expected<void, Error> require(std::size_t index) const;
    std::expected<void, Error> require_all() const;
    // The first of `indexes` that never came, as `require` gives it.
    std::expected<void, Error> require(std::initializer_list<std::size_t> indexes) const;
    std::string_view record() const noexcept { return record_; }

private:
    static constexpr std::size_t k_skip = std::numeric_limits<std::size_t>::max();
    std::expected<std::size_t, Error> claim(std::string_view key, const Value& value);

    std::string_view record_;
    std::vector<std::string_view> names_;
    UnknownKeys policy_;
    std::uint64_t seen_ = 0;
    std::set<std::string_view> skipped_;  // under skip_once; views of the object's own keys
    std::size_t end_ = 0;
};

// A unit enumeration: a string holding one of `names`, or an object whose one key is such a name
// and whose value is null. An unknown name fails with "unknown variant `x`, expected one of `a`, `b`".
std::expected<std::size_t, Error> get_unit_variant(const Value& value, std::span<const std::string_view> names,
                                                   std::string_view expected);

// --- field readers -------------------------------------------------------------------------------
//
// With these a record reader gives each field of its FieldSet one line:
//
//     case 0: return json::put(out.id, json::read_uuid(v));
//     case 1: return json::put(out.relay_port, json::optional(v, json::read_uint<std::uint16_t>));

template <class T>
using Read = std::expected<T, Error>;
using Step = std::expected<void, Error>;

// Stores a value that was read, or passes its error on.
template <class Out, class In>
Step put(Out& out, Read<In>&& value) {
    if (!value) return std::unexpected(std::move(value.error()));
    out = std::move(*value);
    return {};
}

// A string, copied.
Read<std::string> read_string(const Value& value);
// A string moved out of the tree into a secret buffer.
Read<SecretString> read_secret(Value& value);
// A UUID in any text form `Uuid::parse` takes: "expected a UUID string" for another type, "expected
// a UUID" for a string that is not one.
Read<Uuid> read_uuid(const Value& value);

// An unsigned integer of T's width, named "u8", "u16", "u32" or "u64" in error texts.
template <std::unsigned_integral T>
Read<T> read_uint(const Value& value) {
    static_assert(sizeof(T) <= 8);
    constexpr std::string_view names[] = {"u8", "u16", "", "u32", "", "", "", "u64"};
    return get<T>(value, names[sizeof(T) - 1]);
}

// A unit enumeration whose variants are `names` in the order of Enum's values (see get_unit_variant).
template <class Enum, std::size_t N>
Read<Enum> read_enum(const Value& value, const std::array<std::string_view, N>& names, std::string_view expected) {
    auto index = get_unit_variant(value, names, expected);
    if (!index) return std::unexpected(std::move(index.error()));
    return static_cast<Enum>(*index);
}

// Null as none, anything else as `read` takes it. (A field that never came stays none as well.)
template <class F>
auto optional(Value& value, F&& read) -> Read<std::optional<typename std::invoke_result_t<F&, Value&>::value_type>> {
    if (is_null(value)) return std::nullopt;
    auto v = read(value);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional{std::move(*v)};
}

// --- writer ---------------------------------------------------------------------------------------

// Writes JSON in the order the caller gives: compact, or pretty with two-space indentation and
// ": " after keys. Output goes into a secret buffer, since records often carry tokens.
class Writer {
public:
    explicit Writer(bool pretty = false) : pretty_(pretty) {}

    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    Writer& key(std::string_view name);
    Writer& string(std::string_view text);
    Writer& null();
    // The text, or null when there is none.
    Writer& string_or_null(const std::optional<std::string_view>& text);
    Writer& string_or_null(const std::optional<std::string>& text) {
        return text ? string(*text) : null();
    }
    Writer& boolean(bool value);
    Writer& number(std::uint64_t value);
    Writer& number(std::int64_t value);
    Writer& number(std::uint32_t value) { return number(static_cast<std::uint64_t>(value)); }
    Writer& number(std::uint16_t value) { return number(static_cast<std::uint64_t>(value)); }
    Writer& number(std::uint8_t value) { return number(static_cast<std::uint64_t>(value)); }
    // A value already written as JSON elsewhere (it must be one complete value).
    Writer& raw(std::string_view json);

    SecretString take() { return std::move(out_); }
    std::string take_string() { return std::string{out_.view()}; }

private:
    void before_value();
    void newline_indent();

    bool pretty_;
    SecretString out_;
    struct Level {
        bool has_items = false;
    };
    std::vector<Level> levels_;
    bool after_key_ = false;
};

// --- trees built in code ------------------------------------------------------------------------

Value string_value(std::string_view text);
Value bool_value(bool value);
Value unsigned_value(std::uint64_t value);
Value array_value(std::vector<Value> items);
struct Member {
    std::string_view key;
    Value value;
};
Value object_value(std::vector<Member> members);

// The value of the first member of that name; nothing for another name or a value that is no object.
Value* find_member(Value& object, std::string_view key);
// Replaces the value of the first member of that name, or adds the member at the end.
void set_member(Value& object, std::string_view key, Value value);

// Compact JSON in which every object's members are written in ascending byte order of their names,
// whatever order they were added in; arrays keep theirs. Fails on an object that names a member
// twice and on a string or name that is not UTF-8, either of which would make the text ambiguous.
std::expected<SecretString, Error> write_sorted(const Value& value);

// Appends `text` as a JSON string literal: quotes, \" \\ \b \f \n \r \t, other controls as \u00xx.
void append_string_literal(SecretString& out, std::string_view text);

}  // namespace korvelant::core::json

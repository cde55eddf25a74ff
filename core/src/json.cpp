/*
 * Turns JSON text into a tree of Value nodes and turns such trees, or direct writer calls, back
 * into JSON text. For parsing, the nlohmann SAX parser reads the text through a CountingIterator,
 * which keeps a shared cursor up to date. TreeBuilder receives the parser's callbacks, builds the
 * tree, and stamps each value with the byte offset where it ends, so that describe can later give
 * a line and column. The typed getters, FieldSet and get_unit_variant check the shape of a parsed
 * tree and produce serde-style error texts. Writer emits compact or indented text, and
 * write_sorted emits a tree with object keys in byte order.
 */
#include "korvelant/core/json.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <iterator>

#include "korvelant/core/fatal.hpp"
#include "korvelant/core/text.hpp"

namespace korvelant::core::json {
namespace {

// The lexer's own token buffer is a string of this type, so it is wiped when it is released.
using SaxJson = nlohmann::basic_json<std::map, std::vector, ZeroingString>;

// An input iterator over the text that tells the handler how far the lexer has read, so each value
// can carry its position for error texts.
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator() = default;
    // The cursor is shared with TreeBuilder and is moved forward on every increment. The end
    // iterator gets nullptr, so it never writes to it.
    CountingIterator(const char* at, const char** cursor) : at_(at), cursor_(cursor) {}
    reference operator*() const { return *at_; }
    CountingIterator& operator++() {
        ++at_;
        if (cursor_ != nullptr) *cursor_ = at_;
        return *this;
    }
    CountingIterator operator++(int) {
        auto copy = *this;
        ++*this;
        return copy;
    }
    // Only positions are compared. The first iterator therefore equals the end iterator once it
    // has walked to the end, whatever cursor each one carries.
    bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

private:
    const char* at_ = nullptr;
    const char** cursor_ = nullptr;
};

// Receives the nlohmann parser's SAX callbacks. Returning true lets parsing go on and returning
// false stops it, which is how the depth limit and the rejection of binary values stop the parse.
// Scalars go through add, containers through open and close, and the first error is kept in
// error_.
class TreeBuilder {
public:
    using number_integer_t = SaxJson::number_integer_t;
    using number_unsigned_t = SaxJson::number_unsigned_t;
    using number_float_t = SaxJson::number_float_t;
    using string_t = SaxJson::string_t;
    using binary_t = SaxJson::binary_t;

    // cursor must be the same pointer the CountingIterator updates, so that offsets follow the
    // lexer's progress through text.
    TreeBuilder(std::string_view text, const char** cursor, std::size_t max_depth)
        : text_(text), cursor_(cursor), max_depth_(max_depth) {}

    bool null() {
        Value v;
        v.type = Type::null;
        return add(std::move(v));
    }
    bool boolean(bool b) {
        Value v;
        v.type = Type::boolean;
        v.boolean = b;
        return add(std::move(v));
    }
    bool number_integer(number_integer_t n) {
        Value v;
        v.type = Type::integer;
        v.integer = n;
        // true tells position to drop the one byte of lookahead the lexer reads after a number.
        return add(std::move(v), true);
    }
    bool number_unsigned(number_unsigned_t n) {
        Value v;
        v.type = Type::unsigned_integer;
        v.unsigned_integer = n;
        return add(std::move(v), true);
    }
    // Keeps the lexer's token text rather than the parsed double, so write_sorted can emit the
    // number exactly as it was read and error texts quote it unchanged.
    bool number_float(number_float_t, const string_t& token) {
        Value v;
        v.type = Type::floating;
        v.text = SecretString{std::string_view{token}};
        return add(std::move(v), true);
    }
    bool string(string_t& s) {
        Value v;
        v.type = Type::string;
        v.text = take_token(s);
        return add(std::move(v));
    }
    bool binary(binary_t&) { return fail("binary values are not JSON"); }
    bool start_object(std::size_t) { return open(Type::object); }
    // Runs only inside an object, so stack_ is not empty here. The value that follows is appended
    // to items, which keeps keys[i] paired with items[i].
    bool key(string_t& k) {
        stack_.back()->keys.push_back(take_token(k));
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Type::array); }
    bool end_array() { return close(); }
    // Called by the parser on a syntax or lexical error. Returning false ends the parse, and parse
    // then returns this stored error.
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        // The library's text starts with "[json.exception.parse_error.101] parse error at line 1,
        // column 2: "; keep what follows, the position is given apart.
        std::string_view what = ex.what();
        if (const auto colon = what.find(": "); colon != std::string_view::npos) what.remove_prefix(colon + 2);
        // "; last read: '...'" quotes input bytes, which may be part of a token: never keep them.
        if (const auto quoted = what.find("; last read"); quoted != std::string_view::npos) what = what.substr(0, quoted);
        // `position` counts the bytes read, the offending one included, like the offsets of the other
        // errors; at the end of the text the library counts one read past it.
        error_ = Error{std::string{what}, std::min(position, text_.size())};
        return false;
    }

    // Meaningful only after a parse that succeeded; after a failure the root may be half built.
    Value take_root() { return std::move(root_); }
    bool failed() const { return error_.has_value(); }
    Error take_error() { return std::move(*error_); }

private:
    // Takes the lexer's token buffer. A short token lives inline in that buffer, where no allocator
    // sees it and a move leaves its bytes behind: wipe what is left.
    static SecretString take_token(string_t& token) {
        SecretString out{std::move(token)};
        // The wipe covers the whole capacity rather than the size, because a moved-from string may
        // report size zero while its inline buffer still holds the token bytes.
        secure_wipe(token.data(), token.capacity());
        return out;
    }

    // Turns the shared cursor into a byte offset just past the value. For "[12,3]", after 12 the
    // lexer has read the comma, so the cursor is at 4. The byte before it is ',', so the result is
    // 3, just past the digit 2.
    std::size_t position(bool number) const {
        auto at = static_cast<std::size_t>(*cursor_ - text_.data());
        // The lexer reads one byte past a number before it gives the number back; that byte is
        // whitespace or punctuation, never a digit, and never read at the end of the text.
        if (number && at > 0) {
            const char last = text_[at - 1];
            if (last == ' ' || last == '\t' || last == '\n' || last == '\r' || last == ',' || last == ']' ||
                last == '}') {
                --at;
            }
        }
        return at;
    }

    // Records where the value ends. With no container open, the value is the whole document;
    // otherwise it becomes the next item of the innermost open container.
    bool add(Value&& v, bool number = false) {
        v.end = position(number);
        if (stack_.empty()) {
            root_ = std::move(v);
            has_root_ = true;
            return true;
        }
        stack_.back()->items.push_back(std::move(v));
        return true;
    }

    // The depth check comes before anything is added. With max_depth 2, the third '[' of "[[["
    // finds two open containers and fails, and the error offset lies just past that bracket.
    bool open(Type type) {
        if (stack_.size() >= max_depth_) return fail("recursion limit exceeded");
        Value v;
        v.type = type;
        Value* target = nullptr;
        if (stack_.empty()) {
            root_ = std::move(v);
            target = &root_;
        } else {
            stack_.back()->items.push_back(std::move(v));
            target = &stack_.back()->items.back();
        }
        // Pointers on the stack stay valid because only the innermost open container's items grow.
        // Each open container's own address lives in its parent's items, which receives nothing
        // until that container closes.
        stack_.push_back(target);
        return true;
    }

    bool close() {
        // A container's end offset is taken just past its closing bracket, after all of its items
        // have been added.
        stack_.back()->end = position(false);
        stack_.pop_back();
        return true;
    }

    // Stores the message at the current cursor offset and returns false, so the SAX callback that
    // called it stops the parser.
    bool fail(std::string_view message) {
        error_ = Error{std::string{message}, position(false)};
        return false;
    }

    std::string_view text_;
    const char** cursor_;
    std::size_t max_depth_;
    Value root_;
    bool has_root_ = false;
    std::vector<Value*> stack_;
    std::optional<Error> error_;
};

// Joins the names as backtick-quoted items separated by ", "; for example a and b give "`a`, `b`".
std::string quoted_names(std::span<const std::string_view> names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += '`';
        out += names[i];
        out += '`';
    }
    return out;
}

// Chooses wording by count: none gives "there are no fields", two give "expected `a` or `b`", and
// three or more give "expected one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
    if (names.empty()) return "there are no fields";
    if (names.size() == 1) return "expected " + quoted_names(names);
    if (names.size() == 2) {
        return "expected `" + std::string{names[0]} + "` or `" + std::string{names[1]} + "`";
    }
    return "expected one of " + quoted_names(names);
}

}  // namespace

std::string describe(const Error& error, std::string_view text) {
    std::size_t line = 1;
    std::size_t column = 0;
    const std::size_t limit = std::min(error.offset, text.size());
    for (std::size_t i = 0; i < limit; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return error.message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::expected<Value, Error> parse(std::string_view text, std::size_t max_depth) {
    // The library skips a UTF-8 byte-order mark; JSON texts here never start with one.
    if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(Error{"expected value", 0});
    // The library's lexer takes a NUL byte for the end of the input, so anything after one would go
    // unread; a NUL is never valid in JSON text (inside a string it must be escaped).
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        // nul + 1 follows the bytes-read convention of the other offsets, so "a\0" reports offset
        // 2.
        return std::unexpected(Error{"invalid character NUL", nul + 1});
    }
    const char* cursor = text.data();
    // The builder and the first iterator share cursor, which starts at the beginning of the text.
    TreeBuilder builder{text, &cursor, max_depth};
    CountingIterator first{text.data(), &cursor};
    CountingIterator last{text.data() + text.size(), nullptr};
    bool ok = false;
    try {
        // The parser directly, not basic_json::sax_parse, which also instantiates the binary formats.
        auto adapter = nlohmann::detail::input_adapter(first, last);
        // The parser gets no callback, may throw, and does not skip comments, so a comment is a
        // syntax error. Passing true to sax_parse makes any input after the value an error too.
        nlohmann::detail::parser<SaxJson, decltype(adapter)> parser{std::move(adapter), nullptr, true, false};
        ok = parser.sax_parse(&builder, true);
    } catch (const std::exception& ex) {
        // A thrown exception carries no usable offset of its own, so the offset is taken from how
        // far the lexer got.
        return std::unexpected(Error{ex.what(), static_cast<std::size_t>(cursor - text.data())});
    }
    if (!ok || builder.failed()) {
        if (builder.failed()) return std::unexpected(builder.take_error());
        // The parser stopped without the builder recording a reason, so a generic message is given
        // at the cursor.
        return std::unexpected(Error{"invalid JSON", static_cast<std::size_t>(cursor - text.data())});
    }
    return builder.take_root();
}

// Names the kind of value in error texts, and quotes the value itself for scalars. Floats show
// their original token, and strings show their content between double quotes.
std::string unexpected_text(const Value& value) {
    switch (value.type) {
        case Type::null: return "null";
        case Type::boolean: return value.boolean ? "boolean `true`" : "boolean `false`";
        case Type::integer: return "integer `" + std::to_string(value.integer) + "`";
        case Type::unsigned_integer: return "integer `" + std::to_string(value.unsigned_integer) + "`";
        case Type::floating: return "floating point `" + std::string{value.text.view()} + "`";
        case Type::string: return "string \"" + std::string{value.text.view()} + "\"";
        case Type::array: return "sequence";
        case Type::object: return "map";
    }
    return "value";
}

// invalid_type is for the wrong kind of value and invalid_value for the right kind out of range.
// Both report value.end, so describe points just past the offending value.
Error invalid_type(const Value& value, std::string_view expected) {
    return Error{"invalid type: " + unexpected_text(value) + ", expected " + std::string{expected}, value.end};
}

Error invalid_value(const Value& value, std::string_view expected) {
    return Error{"invalid value: " + unexpected_text(value) + ", expected " + std::string{expected}, value.end};
}

std::expected<bool, Error> get_bool(const Value& value) {
    if (value.type != Type::boolean) return std::unexpected(invalid_type(value, "a boolean"));
    return value.boolean;
}

std::expected<std::string_view, Error> get_string(const Value& value, std::string_view expected) {
    if (value.type != Type::string) return std::unexpected(invalid_type(value, expected));
    return value.text.view();
}

std::expected<SecretString, Error> take_secret_string(Value& value, std::string_view expected) {
    if (value.type != Type::string) return std::unexpected(invalid_type(value, expected));
    return std::move(value.text);
}

// The parser gives non-negative integers as unsigned, so only the unsigned case can carry a real
// value. A signed integer passes only when it is zero; for example -5 is an invalid value, while
// "5" (a string) is an invalid type.
std::expected<std::uint64_t, Error> get_unsigned(const Value& value, std::uint64_t max, std::string_view expected) {
    switch (value.type) {
        case Type::unsigned_integer:
            if (value.unsigned_integer > max) return std::unexpected(invalid_value(value, expected));
            return value.unsigned_integer;
        case Type::integer:
            if (value.integer != 0) return std::unexpected(invalid_value(value, expected));
            return 0;
        default:
            return std::unexpected(invalid_type(value, expected));
    }
}

std::expected<std::int64_t, Error> get_i64(const Value& value, std::string_view expected) {
    switch (value.type) {
        case Type::integer: return value.integer;
        case Type::unsigned_integer:
            // Unsigned values above the signed maximum, such as 9223372036854775808, do not fit
            // and are rejected as invalid values.
            if (value.unsigned_integer > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return std::unexpected(invalid_value(value, expected));
            }
            return static_cast<std::int64_t>(value.unsigned_integer);
        default: return std::unexpected(invalid_type(value, expected));
    }
}

std::expected<UtcTime, Error> get_rfc3339(const Value& value) {
    if (value.type != Type::string) return std::unexpected(invalid_type(value, "an RFC 3339 format string"));
    const auto time = parse_rfc3339(value.text.view());
    // A string that does not parse gets a fixed message instead of the invalid-value form, still
    // reported at the string's end offset.
    if (!time) return std::unexpected(Error{"invalid RFC 3339 date-time", value.end});
    return *time;
}

FieldSet::FieldSet(std::string_view record, std::initializer_list<std::string_view> names, UnknownKeys policy)
    : record_(record), names_(names), policy_(policy) {
    // seen_ is a 64-bit mask with one bit per field name, so more names could not be tracked.
    if (names_.size() > 64) fatal("a record has more than 64 fields");
}

// Searches the names linearly. A known key sets its bit and returns its index, and a second
// occurrence is an error. Unknown keys depend on policy_: skip accepts them any number of times,
// skip_once remembers them in skipped_ and rejects a repeat, and any other policy lists the
// expected names.
std::expected<std::size_t, Error> FieldSet::claim(std::string_view key, const Value& value) {
    for (std::size_t i = 0; i < names_.size(); ++i) {
        if (names_[i] != key) continue;
        if (seen(i)) return std::unexpected(Error{"duplicate field `" + std::string{key} + "`", value.end});
        seen_ |= std::uint64_t{1} << i;
        return i;
    }
    if (policy_ == UnknownKeys::skip) return k_skip;
    if (policy_ == UnknownKeys::skip_once) {
        if (!skipped_.insert(key).second) return std::unexpected(Error{"duplicate field `" + std::string{key} + "`", value.end});
        return k_skip;
    }
    return std::unexpected(Error{"unknown field `" + std::string{key} + "`, " + one_of(names_), value.end});
}

std::expected<void, Error> FieldSet::require(std::size_t index) const {
    if (seen(index)) return {};
    // A missing field has no value of its own, so the error is reported at end_.
    return std::unexpected(Error{"missing field `" + std::string{names_[index]} + "`", end_});
}

// Reports only the first missing field, in the order the names were given.
std::expected<void, Error> FieldSet::require_all() const {
    for (std::size_t i = 0; i < names_.size(); ++i) {
        if (auto r = require(i); !r) return r;
    }
    return {};
}

std::expected<void, Error> FieldSet::require(std::initializer_list<std::size_t> indexes) const {
    for (const std::size_t index : indexes) {
        if (auto r = require(index); !r) return r;
    }
    return {};
}

Read<std::string> read_string(const Value& value) {
    auto text = get_string(value);
    if (!text) return std::unexpected(std::move(text.error()));
    return std::string{*text};
}

Read<SecretString> read_secret(Value& value) { return take_secret_string(value); }

Read<Uuid> read_uuid(const Value& value) {
    auto text = get_string(value, "a UUID string");
    if (!text) return std::unexpected(std::move(text.error()));
    auto parsed = Uuid::parse(*text);
    // A value that is not a string and a string that is not a UUID give different errors: invalid
    // type and invalid value.
    if (!parsed) return std::unexpected(invalid_value(value, "a UUID"));
    return *parsed;
}

// Accepts a variant either as "Name" or as {"Name": null} and returns the position of the name in
// names. {"Name": 1} fails at the payload with "invalid type: integer `1`, expected unit variant",
// and a map with zero or several keys fails at the map.
std::expected<std::size_t, Error> get_unit_variant(const Value& value, std::span<const std::string_view> names,
                                                   std::string_view expected) {
    std::string_view name;
    if (value.type == Type::string) {
        name = value.text.view();
    } else if (value.type == Type::object && value.keys.size() == 1) {
        name = value.keys[0].view();
        if (value.items[0].type != Type::null) {
            return std::unexpected(invalid_type(value.items[0], "unit variant"));
        }
    } else if (value.type == Type::object) {
        return std::unexpected(Error{"invalid value: map, expected map with a single key", value.end});
    } else {
        return std::unexpected(invalid_type(value, expected));
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return i;
    }
    return std::unexpected(
        Error{"unknown variant `" + std::string{name} + "`, expected one of " + quoted_names(names), value.end});
}

// --- writer ---------------------------------------------------------------------------------------

void append_string_literal(SecretString& out, std::string_view text) {
    static constexpr char k_hex[] = "0123456789abcdef";
    out.push_back('"');
    for (const char c : text) {
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\f': out.append("\\f"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    const char escape[] = {'\\', 'u', '0', '0', k_hex[(c >> 4) & 0xF], k_hex[c & 0xF]};
                    out.append(std::string_view{escape, sizeof escape});
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

// Indents two spaces for each container still open, so the caller decides the depth by pushing or
// popping levels first.
void Writer::newline_indent() {
    out_.push_back('\n');
    for (std::size_t i = 0; i < levels_.size(); ++i) out_.append("  ");
}

// Puts separators before each value. A value right after a key gets none, because key already
// handled them. A top-level value gets none either. Inside a container, every item but the first
// is preceded by a comma, and in pretty mode a newline and indent follow.
void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (levels_.empty()) return;
    if (levels_.back().has_items) out_.push_back(',');
    levels_.back().has_items = true;
    if (pretty_) newline_indent();
}

Writer& Writer::begin_object() {
    before_value();
    out_.push_back('{');
    levels_.push_back({});
    return *this;
}

// The level is popped before indenting, so the closing brace lines up with the line that opened
// the object. An empty object stays "{}" even in pretty mode.
Writer& Writer::end_object() {
    const bool had_items = levels_.back().has_items;
    levels_.pop_back();
    if (pretty_ && had_items) newline_indent();
    out_.push_back('}');
    return *this;
}

Writer& Writer::begin_array() {
    before_value();
    out_.push_back('[');
    levels_.push_back({});
    return *this;
}

Writer& Writer::end_array() {
    const bool had_items = levels_.back().has_items;
    levels_.pop_back();
    if (pretty_ && had_items) newline_indent();
    out_.push_back(']');
    return *this;
}

// The key takes the item's comma and indent itself. after_key_ then makes the next value call skip
// them, so exactly one value must follow each key.
Writer& Writer::key(std::string_view name) {
    before_value();
    append_string_literal(out_, name);
    out_.append(pretty_ ? ": " : ":");
    after_key_ = true;
    return *this;
}

Writer& Writer::string(std::string_view text) {
    before_value();
    append_string_literal(out_, text);
    return *this;
}

Writer& Writer::null() {
    before_value();
    out_.append("null");
    return *this;
}

Writer& Writer::string_or_null(const std::optional<std::string_view>& text) { return text ? string(*text) : null(); }

Writer& Writer::boolean(bool value) {
    before_value();
    out_.append(value ? "true" : "false");
    return *this;
}

// 24 bytes is enough: the longest uint64 has 20 digits, and the longest int64, its minimum, is 20
// characters with the sign.
Writer& Writer::number(std::uint64_t value) {
    before_value();
    char buffer[24];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
    out_.append(std::string_view{buffer, static_cast<std::size_t>(r.ptr - buffer)});
    return *this;
}

Writer& Writer::number(std::int64_t value) {
    before_value();
    char buffer[24];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
    out_.append(std::string_view{buffer, static_cast<std::size_t>(r.ptr - buffer)});
    return *this;
}

// The text is inserted as it is, with only the usual separators before it. write_sorted uses this
// to emit float tokens exactly as they were parsed.
Writer& Writer::raw(std::string_view json) {
    before_value();
    out_.append(json);
    return *this;
}

Value string_value(std::string_view text) {
    Value v;
    v.type = Type::string;
    v.text = SecretString{text};
    return v;
}

Value bool_value(bool value) {
    Value v;
    v.type = Type::boolean;
    v.boolean = value;
    return v;
}

Value unsigned_value(std::uint64_t value) {
    Value v;
    v.type = Type::unsigned_integer;
    v.unsigned_integer = value;
    return v;
}

Value array_value(std::vector<Value> items) {
    Value v;
    v.type = Type::array;
    v.items = std::move(items);
    return v;
}

// Keys are copied in the given order. Duplicates are not checked here; write_sorted reports them
// later.
Value object_value(std::vector<Member> members) {
    Value v;
    v.type = Type::object;
    v.keys.reserve(members.size());
    v.items.reserve(members.size());
    for (auto& member : members) {
        v.keys.emplace_back(member.key);
        v.items.push_back(std::move(member.value));
    }
    return v;
}

// Returns the first matching member, or nullptr when the key is absent or the value is not an
// object.
Value* find_member(Value& object, std::string_view key) {
    if (object.type != Type::object) return nullptr;
    for (std::size_t i = 0; i < object.keys.size(); ++i) {
        if (object.keys[i].view() == key) return &object.items[i];
    }
    return nullptr;
}

// An existing key keeps its position and only its value is replaced; a new key is appended at the
// end.
void set_member(Value& object, std::string_view key, Value value) {
    if (object.type != Type::object) fatal("a member set on a value that is no object");
    if (Value* existing = find_member(object, key)) {
        *existing = std::move(value);
        return;
    }
    object.keys.emplace_back(key);
    object.items.push_back(std::move(value));
}

namespace {

// Writes the tree with every object's keys sorted, recursing depth first. Its errors use offset 0
// because a tree that was built rather than parsed has no source offsets. Output already written
// before an error is dropped by write_sorted.
std::expected<void, Error> write_sorted_into(Writer& out, const Value& value) {
    switch (value.type) {
        case Type::null: out.null(); return {};
        case Type::boolean: out.boolean(value.boolean); return {};
        case Type::integer: out.number(value.integer); return {};
        case Type::unsigned_integer: out.number(value.unsigned_integer); return {};
        case Type::floating: out.raw(value.text.view()); return {};
        case Type::string:
            if (!is_valid_utf8(value.text.view())) return std::unexpected(Error{"string is not UTF-8", 0});
            out.string(value.text.view());
            return {};
        case Type::array:
            out.begin_array();
            for (const auto& item : value.items) {
                if (auto written = write_sorted_into(out, item); !written) return written;
            }
            out.end_array();
            return {};
        case Type::object: break;
    }
    // Indexes are sorted rather than the keys themselves, so keys and items stay paired.
    std::vector<std::size_t> order(value.keys.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // std::string_view compares as unsigned bytes, which is the order the text must have.
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return value.keys[a].view() < value.keys[b].view(); });
    out.begin_object();
    for (std::size_t n = 0; n < order.size(); ++n) {
        const std::string_view key = value.keys[order[n]].view();
        // After sorting, equal keys sit next to each other, so comparing with the previous key is
        // enough to find every duplicate.
        if (n > 0 && key == value.keys[order[n - 1]].view()) {
            return std::unexpected(Error{"duplicate field `" + std::string{key} + "`", 0});
        }
        if (!is_valid_utf8(key)) return std::unexpected(Error{"member name is not UTF-8", 0});
        out.key(key);
        if (auto written = write_sorted_into(out, value.items[order[n]]); !written) return written;
    }
    out.end_object();
    return {};
}

}  // namespace

// Returns the text only when the whole tree was written; on any error the partial Writer output is
// discarded.
std::expected<SecretString, Error> write_sorted(const Value& value) {
    Writer out;
    if (auto written = write_sorted_into(out, value); !written) return std::unexpected(std::move(written.error()));
    return out.take();
}

}  // namespace korvelant::core::json

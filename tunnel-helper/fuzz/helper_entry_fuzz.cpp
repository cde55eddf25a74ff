// What reaches the root helper before any session: the PKEXEC_UID text, the arguments (the input
// split at NUL bytes), the request path's split, and the request file's bytes. The uid reader is
// held to a rule written out here; the path split to one that keeps every component.

#include <string>
#include <vector>

#include "korvelant/fuzz/fuzz.hpp"
#include "korvelant/helper/entry.hpp"
#include "korvelant/protocol/profile.hpp"
#include "korvelant/helper/request_file.hpp"

namespace core = korvelant::core;
namespace helper = korvelant::helper;
namespace protocol = korvelant::protocol;
using korvelant::fuzz::check;

namespace {

// Decimal digits after at most one "+", naming 1 to 4294967295.
std::optional<std::uint64_t> expected_uid(std::string_view text) {
    // At most one leading "+" is allowed, so "++5" reaches the digit test with a "+" left and is
    // refused.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    // Strips leading zeros. For all zeros ("000"), find_first_not_of gives npos, and min clamps
    // that to the size, so the text becomes empty and the value stays 0, which is then refused.
    // "+0042" becomes "42".
    text.remove_prefix(std::min(text.find_first_not_of('0'), text.size()));
    // Ten digits (at most 9999999999) cannot overflow the 64-bit sum below, so the range check on
    // the next lines stays exact.
    if (text.size() > 10) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value == 0 || value > 0xFFFFFFFFu) return std::nullopt;
    return value;
}

void check_uid(std::string_view text) {
    const auto uid = helper::parse_invoking_uid(text);
    const auto expected = expected_uid(text);
    // The helper's result must match the rule exactly: both refuse, or both give the same number.
    check(uid.has_value() == expected.has_value() && (!uid || *uid == *expected), "PKEXEC_UID read against the rule");
}

// The components of an absolute path, "" and "." dropped.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // Uses "<=" so the text after the last slash is still read. For "/a//./b", the parts "", "a",
    // "", ".", "b" give {"a","b"}.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const auto part = path.substr(start, end - start);
        if (!part.empty() && part != ".") out.push_back(part);
        start = end + 1;
    }
    return out;
}

void check_split(std::string_view path) {
    const auto split = helper::split_request_path(path);
    if (!split) {
        // A refusal is allowed only for a relative path or for one with no components, such as "/"
        // or "/./".
        check(!path.starts_with('/') || components(path).empty(), "an absolute path with a name refused");
        return;
    }
    check(path.starts_with('/'), "a relative path split");
    check(!split->name.empty() && split->name != "." && split->name.find('/') == std::string::npos,
          "a split whose name is no single component");
    check(split->parent.starts_with('/') && (split->parent == "/" || !split->parent.ends_with('/')) &&
              split->parent.find("//") == std::string::npos,
          "a split whose parent is not a clean absolute path");
    // Leaves out the separator after a root parent, so "/" and "x" rejoin as "/x", not "//x".
    const std::string joined = split->parent + (split->parent == "/" ? "" : "/") + split->name;
    check(components(joined) == components(path), "a split that drops or adds a component");
    // "/a/b/" and "/a/b/." name a directory, while "/a/b" does not.
    check(split->names_directory == (path.ends_with('/') || path.ends_with("/.")), "a directory path taken for a file");
}

void check_arguments(std::string_view text) {
    std::vector<std::string> owned;
    korvelant::fuzz::Input parts{reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
    while (!parts.empty() && owned.size() < 8) owned.emplace_back(parts.part('\0'));
    std::vector<const char*> args;
    for (const auto& a : owned) args.push_back(a.c_str());
    const auto path = helper::request_path_argument(args);
    // Exactly three arguments are accepted, the second being "--request-file", and the path must
    // be the third.
    const bool expected = owned.size() == 3 && owned[1] == "--request-file";
    check(path.has_value() == expected && (!path || *path == owned[2]), "arguments read against the rule");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const korvelant::fuzz::Input input{data, size};
    const std::string_view text = input.text();
    check_uid(text);
    check(!helper::parse_invoking_uid(std::nullopt), "a uid without PKEXEC_UID");
    check_split(text);
    check_arguments(text);

    // Static, so the profile is built once and shared by every run.
    static const protocol::ProgramProfile profile = protocol::production_profile();
    // The bytes are copied into a SecretBytes, since the parser takes its input by move.
    core::SecretBytes bytes(input.bytes().begin(), input.bytes().end());
    const auto request = helper::parse_request_bytes(std::move(bytes), profile);
    if (request) {
        check(protocol::validate_session_request(*request, profile.api_base_url).has_value(),
              "a request taken that does not validate");
    } else {
        // Every refusal of request bytes must be reported as a protocol failure.
        check(request.error().kind == korvelant::protocol::TunnelFailureKind::protocol,
              "a request refused with other than a protocol failure");
    }
    return 0;
}

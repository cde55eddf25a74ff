// The service's answer bodies: each record reader on the same text, and what a reader takes writes
// a JSON text that reads back to the same record. Version texts compare as their parses do.

#include "korvelant/fuzz/fuzz.hpp"
#include "korvelant/runtime/session/api_error.hpp"
#include "korvelant/runtime/session/records.hpp"
#include "korvelant/runtime/session/version.hpp"

namespace runtime = korvelant::runtime;
using korvelant::fuzz::check;

namespace {

template <class Record>
void check_record(std::string_view body) {
    const auto record = runtime::read_response<Record>(body);
    if (!record) {
        check(record.error().find(" at line ") != std::string::npos, "a refusal without its place");
        return;
    }
    korvelant::fuzz::check_reads_back(
        body, [](std::string_view text) { return runtime::read_response<Record>(text); },
        [](const Record& read) { return runtime::to_json(read); }, "a record writes a text that reads back different");
}

void check_versions(std::string_view text) {
    // Two version texts: the input's first line and the rest.
    const auto cut = text.find('\n');
    const std::string_view a = text.substr(0, cut);
    const std::string_view b = cut == std::string_view::npos ? std::string_view{} : text.substr(cut + 1);
    const auto pa = runtime::parse_version(a);
    const auto pb = runtime::parse_version(b);
    check(runtime::version_lower(a, b) == (pa && pb && *pa < *pb), "version_lower against the parses");
    check(!(runtime::version_lower(a, b) && runtime::version_lower(b, a)), "two versions each lower than the other");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const korvelant::fuzz::Input input{data, size};
    const std::string_view body = input.text();
    check_record<runtime::PairingStartResponse>(body);
    check_record<runtime::PairingPollResponse>(body);
    check_record<runtime::LeaseRefreshResponse>(body);
    check_record<runtime::ClientPolicy>(body);
    if (const auto error = runtime::read_api_error_response(body); !error) {
        check(error.error().find(" at line ") != std::string::npos, "an error answer refused without its place");
    }
    check_versions(body);
    return 0;
}

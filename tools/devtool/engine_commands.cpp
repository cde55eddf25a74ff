/*
 * Runs the devtool's engine subcommands and prints a single JSON object. verify and repair start
 * from the production engine spec, optionally replacing its manifest text. They build an HTTPS
 * getter from a connector that can carry an extra CA and loopback-only host overrides, then run
 * the engine check or repair. repair also records each progress callback. extract reads a
 * size-bounded archive file and validates the entry name. It then pulls out one entry and writes
 * it to a newly created file, reporting its size or the protocol error.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "commands.hpp"
#include "korvelant/core/fd_io.hpp"
#include "korvelant/core/json.hpp"
#include "korvelant/core/unique_fd.hpp"
#include "korvelant/runtime/engine/archive.hpp"
#include "korvelant/runtime/engine/https_transport.hpp"
#include "korvelant/runtime/engine/repair.hpp"

namespace korvelant::devtool {

namespace {

constexpr std::string_view k_engine_usage =
    "engine verify|repair --dir D [--manifest F] [--ca PEM] [--resolve HOST=127.0.0.1:PORT]...\n"
    "       engine extract --archive F --entry NAME --out FILE";

// "HOST=ADDRESS:PORT", the address a loopback one.
bool add_resolve(std::string_view text, runtime::HttpConnector& connector) {
    // '=' ends the host and the last ':' starts the port, so an IPv6 loopback address still
    // splits: "example.test=::1:8443" gives host "example.test", address "::1", port 8443. colon <
    // equals refuses a colon found only inside the host.
    const auto equals = text.find('=');
    const auto colon = text.rfind(':');
    if (equals == std::string_view::npos || colon == std::string_view::npos || colon < equals) return false;
    const std::string host(text.substr(0, equals));
    const std::string address(text.substr(equals + 1, colon - equals - 1));
    const std::string_view port_text = text.substr(colon + 1);
    std::uint16_t port = 0;
    const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // Empty hosts, port 0, and trailing text after the digits are all refused.
    if (host.empty() || error != std::errc{} || end != port_text.data() + port_text.size() || port == 0) return false;
    // Only addresses starting with "127." or exactly "::1" are accepted, so a name such as
    // localhost is refused; a later --resolve for the same host replaces the earlier entry.
    if (!address.starts_with("127.") && address != "::1") return false;
    connector.loopback[host] = {address, port};
    return true;
}

// Writes one boolean per progress callback, in the order the callbacks arrived.
void write_progress(core::json::Writer& w, const std::vector<bool>& progress) {
    w.key("progress").begin_array();
    for (const bool repairing : progress) w.boolean(repairing);
    w.end_array();
}

// The whole of a file of at most `limit` bytes, read straight into a buffer that is not zeroed
// first; nothing when it cannot be read or is larger.
std::optional<runtime::ByteBuffer> read_archive_file(const std::string& path, std::size_t limit) {
    // O_NONBLOCK: a FIFO given as the archive must not block the open; its type is refused below.
    const core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    // Non-regular files such as a FIFO or a directory are refused here, as is any size above
    // limit.
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<std::uint64_t>(st.st_size) > limit)
        return std::nullopt;
    runtime::ByteBuffer buffer;
    // One byte of room more than the file tells a file that grew while it was read.
    buffer.reserve(static_cast<std::size_t>(st.st_size) + 1);
    const auto got = core::read_at_most(fd.get(), buffer.spare());
    if (!got || *got > static_cast<std::size_t>(st.st_size)) return std::nullopt;
    // A file that shrank between fstat and the read is kept at the shorter length.
    buffer.commit(*got);
    return buffer;
}

bool write_new_file(const std::string& path, runtime::ByteSpan bytes) {
    // O_EXCL makes the open fail if the path already exists, so an existing output file is never
    // overwritten.
    const core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755));
    return fd && core::write_all(fd.get(), bytes);
}

// Used for local failures; protocol errors from extraction are instead embedded raw.
int print_failure(std::string_view text) {
    core::json::Writer w;
    w.begin_object().key("error").string(text).end_object();
    std::cout << w.take_string() << '\n';
    return k_failed;
}

// Takes one file out of a release archive with the repair's own readers (no digest involved) and
// writes it to a new file: the extraction on its own, for timing against other tools.
int extract_command(Args args) {
    std::optional<std::string_view> archive_path, entry, out;
    // Starts at 1 to skip "extract"; each option may appear once, because a slot that is already
    // filled goes to usage.
    for (std::size_t i = 1; i < args.size(); i += 2) {
        if (i + 1 >= args.size()) return usage(k_engine_usage);
        std::optional<std::string_view>* slot = args[i] == "--archive" ? &archive_path
                                                : args[i] == "--entry"  ? &entry
                                                : args[i] == "--out"    ? &out
                                                                        : nullptr;
        if (slot == nullptr || *slot) return usage(k_engine_usage);
        *slot = args[i + 1];
    }
    if (!archive_path || !entry || !out) return usage(k_engine_usage);

    const auto archive = read_archive_file(std::string(*archive_path), runtime::k_max_engine_archive);
    if (!archive) return print_failure("cannot read the archive, or it is over 64 MiB");
    // Entry names are checked before extraction, so a refused name never reaches the extractor.
    auto wanted = runtime::check_archive_entry_path(*entry);
    if (!wanted) return print_failure("entry name refused");
    const auto extracted = runtime::extract_archive_entry(archive->bytes(), *wanted);
    // The output file is written only when extraction succeeded; an extraction error still falls
    // through to the JSON below.
    if (extracted && !write_new_file(std::string(*out), *extracted)) {
        return print_failure("cannot write the output file");
    }
    core::json::Writer w;
    w.begin_object();
    if (extracted) {
        w.key("result").string("ok").key("size").number(static_cast<std::uint64_t>(extracted->size()));
    } else {
        // raw inserts the protocol error's JSON as a nested value rather than as a quoted string.
        w.key("error").raw(protocol::to_json(extracted.error()));
    }
    w.end_object();
    std::cout << w.take_string() << '\n';
    return extracted ? k_ok : k_failed;
}

}  // namespace

int engine_command(Args args) {
    // extract receives the whole argument list, including its own name, which extract_command
    // skips.
    if (!args.empty() && args[0] == "extract") return extract_command(args);
    if (args.empty() || (args[0] != "verify" && args[0] != "repair")) return usage(k_engine_usage);
    const bool repair = args[0] == "repair";
    std::optional<std::string> dir;
    runtime::EngineSpec engine_spec = runtime::production_engine_spec();
    runtime::HttpConnector connector;
    for (std::size_t i = 1; i < args.size(); i += 2) {
        if (i + 1 >= args.size()) return usage(k_engine_usage);
        const std::string_view option = args[i];
        const std::string_view value = args[i + 1];
        // A repeated --dir, --manifest or --ca overwrites the earlier value, while each --resolve
        // adds an entry.
        if (option == "--dir") {
            dir = std::string(value);
        } else if (option == "--manifest") {
            auto text = read_option_file(value);
            if (!text) return usage(std::string(k_engine_usage) + ": cannot read the manifest file");
            engine_spec.manifest_text = std::move(*text);
        } else if (option == "--ca") {
            auto pem = read_option_file(value);
            if (!pem) return usage(std::string(k_engine_usage) + ": cannot read the CA file");
            connector.extra_trust_anchor_pem = std::move(*pem);
        } else if (option == "--resolve") {
            if (!add_resolve(value, connector)) return usage(std::string(k_engine_usage) + ": bad --resolve");
        } else {
            return usage(k_engine_usage);
        }
    }
    if (!dir) return usage(k_engine_usage);

    // The connector is moved into the getter only after every option has been applied.
    const runtime::EngineRepair engine(std::move(engine_spec), *dir, runtime::make_https_get(std::move(connector)));
    std::vector<bool> progress;
    // Only repair takes a callback, and it appends each reported boolean; verify reports no
    // progress.
    const auto result = repair ? engine.repair([&](bool repairing) { progress.push_back(repairing); }) : engine.verify();

    core::json::Writer w;
    w.begin_object();
    // The progress array precedes the result and is present for repair even when the repair
    // failed.
    if (repair) write_progress(w, progress);
    if (result) {
        w.key("result").string("ok");
    } else {
        w.key("error").raw(protocol::to_json(result.error()));
    }
    w.end_object();
    std::cout << w.take_string() << '\n';
    return result ? k_ok : k_failed;
}

}  // namespace korvelant::devtool

/*
 * Reads and writes the settings record in config.json, a JSON object with eight named fields.
 * encode_stored_state writes every field in a fixed order, with null for an absent optional.
 * parse_stored_state maps each known key through read_field and skips unknown keys.
 * load_stored_state never fails: any open, type, size or parse problem yields a default
 * StoredState. save_stored_state writes through the private directory helper and replaces the file
 * with mode 0600.
 */
#include "korvelant/runtime/store/stored_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "korvelant/core/fd_io.hpp"
#include "korvelant/core/unique_fd.hpp"
#include "korvelant/runtime/store/private_file.hpp"

namespace korvelant::runtime {

namespace json = core::json;
using core::UniqueFd;

namespace {

// config.json is a few hundred bytes; anything far larger is not ours and is not read into memory.
constexpr std::size_t k_state_file_max_size = 1 << 20;

// Enumerator values are the indexes of the key names given to the FieldSet in parse_stored_state,
// so the two lists must stay in the same order; reordering one without the other would store each
// value under the wrong field.
enum Field : std::size_t {
    automatic,
    start_at_login,
    relaunch_notice_acked,
    device_id,
    relay_host,
    relay_port,
    lease_expires_at,
    account_email,
};

// The default branch takes index 7, account_email, and any index past the last key also lands
// there.
json::Step read_field(StoredState& state, std::size_t field, json::Value& value) {
    switch (field) {
        case automatic: return json::put(state.automatic, json::get_bool(value));
        case start_at_login: return json::put(state.start_at_login, json::get_bool(value));
        case relaunch_notice_acked: return json::put(state.relaunch_notice_acked, json::get_bool(value));
        case device_id: return json::put(state.device_id, json::optional(value, json::read_uuid));
        case relay_host: return json::put(state.relay_host, json::optional(value, json::read_string));
        case relay_port: return json::put(state.relay_port, json::optional(value, json::read_uint<std::uint16_t>));
        case lease_expires_at: return json::put(state.lease_expires_at, json::optional(value, json::get_rfc3339));
        default: return json::put(state.account_email, json::optional(value, json::read_string));
    }
}

}  // namespace

std::string encode_stored_state(const StoredState& state) {
    json::Writer out{true};
    const auto optional_text = [&](const std::optional<std::string>& text) {
        if (text) out.string(*text);
        else out.null();
    };
    out.begin_object();
    out.key("automatic").boolean(state.automatic);
    out.key("start_at_login").boolean(state.start_at_login);
    out.key("relaunch_notice_acked").boolean(state.relaunch_notice_acked);
    out.key("device_id");
    if (state.device_id) out.string(state.device_id->to_string());
    else out.null();
    out.key("relay_host");
    optional_text(state.relay_host);
    out.key("relay_port");
    if (state.relay_port) out.number(*state.relay_port);
    else out.null();
    out.key("lease_expires_at");
    if (state.lease_expires_at) out.string(core::format_rfc3339(*state.lease_expires_at));
    else out.null();
    out.key("account_email");
    optional_text(state.account_email);
    out.end_object();
    return out.take_string();
}

std::expected<StoredState, json::Error> parse_stored_state(std::string_view text) {
    auto root = json::parse(text);
    if (!root) return std::unexpected(std::move(root.error()));
    // Keys not listed here are skipped, so a file written with extra fields still loads.
    json::FieldSet fields{"struct StoredState",
                          {"automatic", "start_at_login", "relaunch_notice_acked", "device_id", "relay_host",
                           "relay_port", "lease_expires_at", "account_email"},
                          json::UnknownKeys::skip};
    StoredState state;
    auto read = fields.read(*root, [&](std::size_t field, json::Value& value) {
        return read_field(state, field, value);
    });
    if (!read) return std::unexpected(std::move(read.error()));
    return state;
}

// Every failure, including a missing file, yields a default StoredState, so the caller cannot tell
// a missing file from a damaged one.
StoredState load_stored_state(const std::filesystem::path& config_dir) {
    const std::filesystem::path path = config_dir / k_state_file_name;
    // Non-blocking, so a FIFO put in its place cannot hold start-up; only a regular file is read.
    UniqueFd fd{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (!fd) return {};
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    // Reading one byte past the limit separates a file of exactly 1 MiB, which is accepted, from a
    // larger one, which is rejected, without relying on st_size.
    auto text = core::read_at_most(fd.get(), k_state_file_max_size + 1);
    if (!text || text->size() > k_state_file_max_size) return {};
    auto state = parse_stored_state(text->view());
    if (!state) return {};
    return *std::move(state);
}

// The directory helper's error is returned unchanged, and the text is only encoded once the
// directory is open.
std::expected<void, StoreError> save_stored_state(const std::filesystem::path& config_dir,
                                                  const StoredState& state) {
    const auto dir = open_private_directory(config_dir);
    if (!dir) return std::unexpected(dir.error());
    const std::string text = encode_stored_state(state);
    return replace_file_at(dir->get(), k_state_file_name, core::as_bytes(text), 0600);
}

}  // namespace korvelant::runtime

// korvelant-canary: runs one flow that handles secrets, for scripts/test-canary, which watches the
// process for copies of them left in memory, files and output at its exit. Never installed.
//
//   korvelant-canary FLOW --dir DIR
//
// Every input comes from a file in DIR (never the arguments or the environment, which stay mapped
// until the exit): base, ca.pem, pairing-id, poll-token, device-token, lease-token, nonce. DIR is also
// the store flows' configuration folder. Results are dropped; the one line printed is
// {"flow":F,"outcome":"ok"} (exit 0) or the failure's variant name as outcome (exit 1). Usage errors
// exit 2; sanitizer builds exit 77 at once, since their allocator keeps freed blocks on purpose.
//
// Flows: api-start, api-poll, api-refresh (the service answers with the tokens), store-save and
// store-load (the Secret Service when there is one, else credentials.json; store-load is "ok" only
// when it loads the tokens of the files), handshake (both halves of the control channel's
// handshake over loopback, in this one process), request-file (the desktop program writes the
// helper's request file with the device token and the session key under TMPDIR, the helper's reader
// reads it back; "ok" only when it reads what was written and the file is gone again; it refuses
// root, as the desktop program does).

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "korvelant/core/close_on_exec.hpp"
#include "korvelant/core/fd_io.hpp"
#include "korvelant/core/secret.hpp"
#include "korvelant/core/unique_fd.hpp"
#include "korvelant/protocol/profile.hpp"
#include "korvelant/helper/request_file.hpp"
#include "korvelant/protocol/authentication.hpp"
#include "korvelant/runtime/session/api_session.hpp"
#include "korvelant/runtime/store/secret_store.hpp"
#include "korvelant/runtime/store/stored_secrets.hpp"
#include "korvelant/runtime/tunnel/request_file.hpp"

namespace asio = boost::asio;
namespace core = korvelant::core;
namespace helper = korvelant::helper;
namespace protocol = korvelant::protocol;
namespace runtime = korvelant::runtime;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool k_sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool k_sanitized = true;
#else
constexpr bool k_sanitized = false;
#endif
#else
constexpr bool k_sanitized = false;
#endif

constexpr std::size_t k_input_limit = 64 * 1024;

// A flow's end: "ok" or the name of the failure's variant.
using Outcome = std::string;

class Inputs {
public:
    explicit Inputs(std::filesystem::path dir) : dir_(std::move(dir)) {}
    const std::filesystem::path& dir() const noexcept { return dir_; }

    // The file's bytes, one final line feed dropped; nothing when it cannot be read.
    std::optional<core::SecretString> read(std::string_view name) const {
        const std::string path = (dir_ / name).string();
        const core::UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
        if (!fd) return std::nullopt;
        auto text = core::read_at_most(fd.get(), k_input_limit + 1);
        if (!text || text->size() > k_input_limit) return std::nullopt;
        if (text->view().ends_with('\n')) {
            core::SecretString trimmed{text->view().substr(0, text->size() - 1)};
            return trimmed;
        }
        return std::move(*text);
    }

private:
    std::filesystem::path dir_;
};

std::optional<runtime::ApiSession> api_session(const Inputs& inputs) {
    const auto base = inputs.read("base");
    const auto ca = inputs.read("ca.pem");
    if (!base || !ca) return std::nullopt;
    runtime::ApiSessionOptions options;
    options.extra_trust_anchor_pem = std::string{ca->view()};
    return std::optional<runtime::ApiSession>{std::in_place, base->view(), base->view(), std::move(options)};
}

template <class T>
Outcome api_outcome(const std::expected<T, runtime::ApiError>& result) {
    return result ? Outcome{"ok"} : Outcome{result.error().variant_name()};
}

Outcome api_start(const Inputs& inputs) {
    const auto session = api_session(inputs);
    if (!session) return "MissingInput";
    runtime::PairingStartRequest request;
    request.device_name = "canary";
    request.arch = "x86_64";
    request.app_version = "0.1.3";
    return api_outcome(session->request_pairing_start(request));
}

Outcome api_poll(const Inputs& inputs) {
    const auto session = api_session(inputs);
    const auto pairing_id = inputs.read("pairing-id");
    const auto poll_token = inputs.read("poll-token");
    if (!session || !pairing_id || !poll_token) return "MissingInput";
    const auto id = core::Uuid::parse(pairing_id->view());
    if (!id) return "MissingInput";
    return api_outcome(session->request_pairing_poll(*id, *poll_token));
}

Outcome api_refresh(const Inputs& inputs) {
    const auto session = api_session(inputs);
    const auto device_token = inputs.read("device-token");
    if (!session || !device_token) return "MissingInput";
    return api_outcome(session->request_lease_refresh(*device_token, "0.1.3"));
}

std::string store_error_name(const runtime::StoreError& error) {
    const std::string text = error.debug_string();
    return text.substr(0, text.find('('));
}

runtime::CredentialsStore credentials_store(const Inputs& inputs) {
    return runtime::CredentialsStore{inputs.dir(), runtime::make_secret_service_store()};
}

std::optional<runtime::StoredSecrets> secrets_of_files(const Inputs& inputs) {
    auto device_token = inputs.read("device-token");
    auto lease_token = inputs.read("lease-token");
    if (!device_token || !lease_token) return std::nullopt;
    return runtime::StoredSecrets{std::move(*device_token), std::move(*lease_token)};
}

Outcome store_save(const Inputs& inputs) {
    const auto secrets = secrets_of_files(inputs);
    if (!secrets) return "MissingInput";
    const auto saved = runtime::save_stored_secrets(credentials_store(inputs), *secrets);
    return saved ? Outcome{"ok"} : store_error_name(saved.error());
}

Outcome store_load(const Inputs& inputs) {
    const auto secrets = secrets_of_files(inputs);
    if (!secrets) return "MissingInput";
    return runtime::load_stored_secrets(credentials_store(inputs)) == *secrets ? Outcome{"ok"} : Outcome{"Mismatch"};
}

using Half = std::expected<void, protocol::TunnelError>;

asio::awaitable<void> helper_half(asio::ip::tcp::socket& socket, std::string_view nonce, Half& outcome) {
    outcome = co_await protocol::root_handshake(socket, nonce);
}

asio::awaitable<void> desktop_half(asio::ip::tcp::socket& socket, std::string_view nonce, Half& outcome) {
    outcome = co_await protocol::gui_handshake(socket, nonce);
}

Outcome handshake(const Inputs& inputs) {
    const auto nonce = inputs.read("nonce");
    if (!nonce) return "MissingInput";
    asio::io_context context;
    // Connected before the loop runs: the listening socket's queue takes the connection.
    asio::ip::tcp::acceptor acceptor{context, {asio::ip::address_v4::loopback(), 0}};
    core::set_close_on_exec(acceptor.native_handle());
    asio::ip::tcp::socket helper{context};
    helper.connect(acceptor.local_endpoint());
    asio::ip::tcp::socket desktop = acceptor.accept();
    core::set_close_on_exec(helper.native_handle());
    core::set_close_on_exec(desktop.native_handle());
    Half root = std::unexpected(protocol::TunnelError::protocol());
    Half gui = std::unexpected(protocol::TunnelError::protocol());
    asio::co_spawn(context, helper_half(helper, nonce->view(), root), asio::detached);
    asio::co_spawn(context, desktop_half(desktop, nonce->view(), gui), asio::detached);
    context.run();
    if (!gui) return std::string{protocol::display_name(gui.error().kind)};
    if (!root) return std::string{protocol::display_name(root.error().kind)};
    return "ok";
}

Outcome request_file(const Inputs& inputs) {
    auto device_token = inputs.read("device-token");
    auto nonce = inputs.read("nonce");
    if (!device_token || !nonce) return "MissingInput";
    protocol::SessionRequest sent;
    sent.control_port = 41234;
    sent.control_nonce = std::move(*nonce);
    sent.device_token = std::move(*device_token);
    sent.api_base_url = std::string{protocol::builtin_api_base_url()};
    auto written =
        runtime::write_request_file_task(std::make_shared<const protocol::SessionRequest>(sent), sent.api_base_url);
    if (!written) return std::string{protocol::display_name(written.error().kind)};

    protocol::ProgramProfile profile;
    profile.api_base_url = sent.api_base_url;
    auto bytes = helper::read_request_bytes(written->path().string(), ::geteuid());
    if (!bytes) return std::string{protocol::display_name(bytes.error().kind)};
    const auto read = helper::parse_request_bytes(std::move(*bytes), profile);
    if (!read) return std::string{protocol::display_name(read.error().kind)};
    const std::filesystem::path path = written->path();
    written->remove_now();
    std::error_code error;
    if (std::filesystem::exists(path.parent_path(), error) || error) return "NotRemoved";
    return *read == sent ? Outcome{"ok"} : Outcome{"Mismatch"};
}

struct Flow {
    std::string_view name;
    Outcome (*run)(const Inputs&);
};
constexpr Flow k_flows[] = {
    {"api-start", api_start},   {"api-poll", api_poll},     {"api-refresh", api_refresh},
    {"store-save", store_save}, {"store-load", store_load}, {"handshake", handshake},
    {"request-file", request_file},
};

int usage() {
    std::fputs("usage: korvelant-canary FLOW --dir DIR\n"
               "flows: api-start api-poll api-refresh store-save store-load handshake request-file\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (k_sanitized) {
        std::fputs("korvelant-canary: sanitizer builds keep freed memory on purpose; nothing to check\n", stderr);
        return 77;
    }
    if (argc != 4 || std::string_view{argv[2]} != "--dir") return usage();
    const std::string_view name = argv[1];
    const Flow* flow = nullptr;
    for (const auto& f : k_flows) {
        if (f.name == name) flow = &f;
    }
    if (flow == nullptr) return usage();
    Outcome outcome;
    try {
        outcome = flow->run(Inputs{argv[3]});
    } catch (const std::exception&) {
        outcome = "Exception";
    }
    std::printf("{\"flow\":\"%.*s\",\"outcome\":\"%s\"}\n", static_cast<int>(name.size()), name.data(), outcome.c_str());
    return outcome == "ok" ? 0 : 1;
}

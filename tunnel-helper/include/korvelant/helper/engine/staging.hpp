#pragma once

// The engine root runs is never the file the desktop program installed: before each session the
// helper reads that file once, checks the bytes against the embedded manifest, and writes them with
// the session's configuration into a fresh directory below a root-only stage root. What root
// executes is exactly the verified bytes, from a directory only root can write.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "korvelant/core/secret.hpp"
#include "korvelant/core/unique_fd.hpp"
#include "korvelant/helper/engine/engine_record.hpp"
#include "korvelant/protocol/manifest.hpp"
#include "korvelant/protocol/tunnel_error.hpp"

namespace korvelant::helper {

using protocol::TunnelError;

inline constexpr std::string_view k_stage_root = "/run/korvelant-network";
inline constexpr std::string_view k_engine_file_name = "sing-box";
inline constexpr std::string_view k_config_file_name = "config.json";
// The stage lock: one helper at a time stages, runs and removes a session below the stage root.
inline constexpr std::string_view k_stage_lock_name = "helper.lock";
inline constexpr std::uint64_t k_max_engine_bytes = 268435456;  // 256 MiB

// Where staging reads and writes. Production uses the defaults; tests give their own roots, source
// directory and manifest.
struct StageSettings {
    std::string stage_root{k_stage_root};
    // The directory holding the engine; none: the directory of the helper's own executable.
    std::optional<std::string> source_dir;
    std::string manifest_text{protocol::embedded_manifest_text()};
    // Stopping an engine a dead helper left behind.
    SweepLimits sweep;
};

// One session's directory with the staged engine and configuration. Releasing it removes the
// directory (a link found in its place is unlinked, not followed) unless `retain` is set.
class StagedEngine {
public:
    explicit StagedEngine(std::string session_dir);
    StagedEngine(StagedEngine&& other) noexcept;
    StagedEngine& operator=(StagedEngine&& other) noexcept;
    StagedEngine(const StagedEngine&) = delete;
    StagedEngine& operator=(const StagedEngine&) = delete;
    ~StagedEngine();

    const std::string& session_dir() const noexcept { return session_dir_; }
    const std::string& engine_path() const noexcept { return engine_path_; }
    const std::string& config_path() const noexcept { return config_path_; }

    bool retain() const noexcept { return retain_; }
    // Set when the engine could not be confirmed stopped: it may still run from this directory.
    void set_retain() noexcept { retain_ = true; }

    // A sealed memory file holding the same verified bytes, from which an ELF engine is started:
    // directories such as /run are often mounted without exec rights. -1 when there is none (a
    // script engine, or the memory file could not be made), and the engine starts from its path.
    int engine_image() const noexcept { return image_.get(); }
    void set_engine_image(core::UniqueFd image) noexcept { image_ = std::move(image); }

    // The stage lock, held until the directory is gone (or kept, after a failed stop).
    void set_stage_lock(core::UniqueFd lock) noexcept { lock_ = std::move(lock); }

private:
    void release() noexcept;

    std::string session_dir_;
    std::string engine_path_;
    std::string config_path_;
    bool retain_ = false;
    core::UniqueFd image_;
    core::UniqueFd lock_;
};

// Stages the engine beside the helper (or in `source_dir`) and the configuration; blocking, for
// the blocking pool. The configuration buffer is the call's own and is wiped on every path.
// Before its session directory exists it takes the stage lock without waiting (another helper
// holding it: {engine, interface_inspect}, nothing staged) and, holding it, sweeps the session
// directories dead helpers left behind.
std::expected<StagedEngine, TunnelError> stage_engine(core::SecretString config, const StageSettings& settings = {});

// Creates `path` anew with mode 0600 and writes `bytes` durably, after checking that its parent is
// a private directory of the effective user. Every failure is {permission}.
std::expected<void, TunnelError> write_stage_file(const std::string& path, std::span<const std::uint8_t> bytes);

// Checks the written engine (regular, mode exactly 0600, one link, owned by root, in a private root
// directory) and makes it executable for root only. Every failure is {permission}.
std::expected<void, TunnelError> seal_staged_engine(const std::string& path);

// {engine, no stage, the error number when there is one}.
TunnelError engine_io_failure(int error);

// The stage lock of `stage_root` (a private root directory): "helper.lock", created 0600 when
// missing, a regular root-owned 0600 file with one link, locked exclusively without waiting, the
// descriptor close-on-exec. {engine, interface_inspect} while another helper holds it;
// {permission, engine_stage} when the file cannot be opened, is not as described or cannot be
// locked otherwise.
std::expected<core::UniqueFd, TunnelError> take_stage_lock(const std::string& stage_root);

// The engine beside an executable: its directory joined with "sing-box". Nothing when the path has
// no parent or is not absolute. Linux's " (deleted)" mark belongs to the last component.
std::optional<std::string> engine_source_path(std::string_view executable_path);

// The sealed memory file for `bytes` when they are an ELF program; an empty descriptor otherwise
// or when the memory file cannot be made, written or sealed.
core::UniqueFd make_engine_image(std::span<const std::uint8_t> bytes);

}  // namespace korvelant::helper

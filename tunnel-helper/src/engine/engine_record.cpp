#include "korvelant/helper/engine/engine_record.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <system_error>
#include <vector>

#include "korvelant/core/fd_io.hpp"
#include "korvelant/core/pidfd.hpp"
#include "korvelant/core/proc_stat.hpp"
#include "korvelant/core/unique_fd.hpp"

namespace korvelant::helper {

namespace {

constexpr std::string_view k_record_temp_suffix = ".new";
// The kernel's largest pid_max.
constexpr std::uint64_t k_max_pid = 4194304;
// A stat line is a few hundred bytes.
constexpr std::size_t k_stat_limit = 4096;

std::string join(std::string_view dir, std::string_view name) {
    std::string path{dir};
    if (!path.ends_with('/')) path += '/';
    path += name;
    return path;
}

// Decimal digits without sign or leading zero, within 64 bits.
std::optional<std::uint64_t> decimal(std::string_view text) {
    if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Whether the process descriptor still names the recorded process: its id shows the recorded
// start time after the descriptor was opened, so the descriptor cannot be of an earlier holder of
// that id.
bool still_recorded(const EngineRecord& record, const std::string& proc_root) {
    return process_start_time(record.pid, proc_root) == record.start_time;
}

}  // namespace

std::optional<EngineRecord> parse_engine_record(std::string_view text) {
    if (text.size() > k_max_engine_record_bytes || !text.ends_with('\n')) return std::nullopt;
    text.remove_suffix(1);
    const auto space = text.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const auto pid = decimal(text.substr(0, space));
    const auto start_time = decimal(text.substr(space + 1));
    if (!pid || !start_time || *pid < 1 || *pid > k_max_pid) return std::nullopt;
    return EngineRecord{static_cast<pid_t>(*pid), *start_time};
}

std::string engine_record_text(const EngineRecord& record) {
    return std::to_string(record.pid) + " " + std::to_string(record.start_time) + "\n";
}

std::optional<std::uint64_t> process_start_time(pid_t pid, const std::string& proc_root) {
    if (pid < 1) return std::nullopt;
    const std::string path = join(join(proc_root, std::to_string(pid)), "stat");
    const core::UniqueFd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)};
    if (!file) return std::nullopt;
    const auto text = core::read_at_most(file.get(), k_stat_limit + 1);
    if (!text || text->size() > k_stat_limit) return std::nullopt;
    const auto stat = core::parse_proc_stat(text->view());
    // A zombie has ended already; only its parent's wait is left.
    if (!stat || stat->state == U'Z' || stat->state == U'X') return std::nullopt;
    return stat->start_time;
}

bool write_engine_record(const std::string& session_dir, pid_t pid) {
    const auto start_time = process_start_time(pid);
    if (!start_time) return false;
    const std::string text = engine_record_text(EngineRecord{pid, *start_time});
    const std::string path = join(session_dir, k_engine_record_name);
    const std::string temp = path + std::string{k_record_temp_suffix};
    // A temporary file left by a start that failed halfway is ours to replace.
    (void)::unlink(temp.c_str());
    {
        const core::UniqueFd file{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
        if (!file || !core::write_all(file.get(), text)) {
            (void)::unlink(temp.c_str());
            return false;
        }
    }
    // Replaced whole: a helper killed at any moment leaves the old record or the new one. The stage
    // root is a tmpfs, so there is no storage to flush to; the record only has to outlive a process.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        (void)::unlink(temp.c_str());
        return false;
    }
    return true;
}

std::optional<EngineRecord> read_engine_record(const std::string& session_dir) {
    const std::string path = join(session_dir, k_engine_record_name);
    const core::UniqueFd file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
    if (!file) return std::nullopt;
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const auto text = core::read_at_most(file.get(), k_max_engine_record_bytes + 1);
    if (!text) return std::nullopt;
    return parse_engine_record(text->view());
}

bool stop_recorded_engine(const EngineRecord& record, const SweepLimits& limits, const std::string& proc_root) {
    if (!still_recorded(record, proc_root)) return true;
    const core::UniqueFd pidfd{core::pidfd_open(record.pid)};
    if (!pidfd) return errno == ESRCH;
    if (!still_recorded(record, proc_root)) return true;
    if (core::pidfd_send_signal(pidfd.get(), SIGTERM) != 0 && errno != ESRCH) return false;
    auto waited = core::wait_pidfd_exit(pidfd.get(), limits.term_limit);
    if (!waited) return false;
    if (*waited == core::PidfdWait::exited) return true;
    if (core::pidfd_send_signal(pidfd.get(), SIGKILL) != 0 && errno != ESRCH) return false;
    waited = core::wait_pidfd_exit(pidfd.get(), limits.kill_limit);
    return waited && *waited == core::PidfdWait::exited;
}

void sweep_stale_sessions(const std::string& stage_root, const SweepLimits& limits) {
    namespace fs = std::filesystem;
    std::vector<fs::path> stale;
    std::error_code error;
    for (fs::directory_iterator entries{stage_root, error}, end; !error && entries != end; entries.increment(error)) {
        if (entries->path().filename().string().starts_with("session-")) stale.push_back(entries->path());
    }
    for (const auto& path : stale) {
        std::error_code type_error;
        // A record is only looked for in a real directory; a link in its place is only unlinked.
        if (fs::symlink_status(path, type_error).type() == fs::file_type::directory) {
            if (const auto record = read_engine_record(path.string()); record && !stop_recorded_engine(*record, limits)) {
                // Still running from there, as after a failed stop: the directory stays.
                continue;
            }
        }
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
}

}  // namespace korvelant::helper

/*
 * Finds the current user's main client process by walking a proc tree. Each numeric entry is
 * opened as a directory and checked for owner and executable name. Its stat and command line are
 * then read, and entries with a type argument are skipped. The stat start time is read before and
 * after the other reads, and any mismatch discards the entry, so the pid, start time and PAC URL
 * returned all belong to one process. Command lines are split on NUL bytes. When a process has
 * rewritten its line into one string, that string is split into words by shell-like quoting. Every
 * file read has a size limit.
 */
#include "korvelant/runtime/platform/process_scan.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "korvelant/core/fd_io.hpp"
#include "korvelant/core/text.hpp"
#include "korvelant/core/unique_fd.hpp"

namespace korvelant::runtime {

namespace {

// The executable basename that identifies the client. It is compared exactly, after any deleted
// suffix has been removed.
constexpr std::string_view k_executable = "Discord";
// The suffix the kernel adds to an exe link whose file has been unlinked.
constexpr std::string_view k_deleted = " (deleted)";
constexpr std::string_view k_type = "--type";
constexpr std::string_view k_pac = "--proxy-pac-url";
// The PAC URL can come as one word joined with =, or as the flag followed by a separate word.
constexpr std::string_view k_pac_joined = "--proxy-pac-url=";

// Bounds on what one process may make us read; a stat line is a few hundred bytes, and a command
// line larger than this is not the client's.
constexpr std::size_t k_stat_limit = 64 * 1024;
constexpr std::size_t k_cmdline_limit = 4 * 1024 * 1024;
// A readlink result that fills this buffer may be truncated, so it is rejected rather than used.
constexpr std::size_t k_link_limit = 8192;

// The whole file, or nothing when it cannot be read or exceeds `limit`.
std::optional<std::string> read_proc_file(int dir, const char* name, std::size_t limit) {
    const core::UniqueFd fd{::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOCTTY)};
    if (!fd) return std::nullopt;
    // Asking for one byte more than the limit is how an oversized file is detected: exactly limit
    // bytes passes, while limit+1 gives nothing.
    const auto text = core::read_at_most(fd.get(), limit + 1);
    if (!text || text->size() > limit) return std::nullopt;
    return std::string{text->view()};
}

std::optional<ProcStat> read_stat(int dir) {
    const auto text = read_proc_file(dir, "stat", k_stat_limit);
    // Stat text that is not valid UTF-8 is refused outright instead of being decoded lossily,
    // because its fields are parsed.
    if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
    auto stat = parse_proc_stat(*text);
    // Dead (X) and zombie (Z) states count as gone, so a process that has exited but is not yet
    // reaped is never reported.
    if (!stat || stat->state == U'X' || stat->state == U'Z') return std::nullopt;
    return stat;
}

// Words of a command line the process rewrote into one string. These rules are our own reading
// of such lines, not a shell's: an open quote or a final backslash still ends the word.
std::vector<std::string> split_words(std::u32string_view line) {
    std::vector<std::string> words;
    std::u32string word;
    bool begun = false;
    enum class Quote { none, single, dbl } quote = Quote::none;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char32_t c = line[i];
        switch (quote) {
            // Single quotes take everything literally up to the closing quote, with no escapes.
            case Quote::single:
                if (c == U'\'') {
                    quote = Quote::none;
                } else {
                    word.push_back(c);
                }
                break;
            case Quote::dbl:
                if (c == U'"') {
                    quote = Quote::none;
                } else if (c == U'\\') {
                    // Inside double quotes, a backslash takes the next character literally. A
                    // backslash at the very end is dropped.
                    if (i + 1 < line.size()) word.push_back(line[++i]);
                } else {
                    word.push_back(c);
                }
                break;
            case Quote::none:
                if (core::is_unicode_space(c)) {
                    if (begun) words.push_back(core::encode_utf8(word));
                    word.clear();
                    // begun, not whether word is empty, decides if a word ends. So a b with ''
                    // between them gives three words, one of them empty, while a run of spaces
                    // gives none.
                    begun = false;
                } else if (c == U'\\') {
                    begun = true;
                    if (i + 1 < line.size()) word.push_back(line[++i]);
                } else if (c == U'\'') {
                    begun = true;
                    quote = Quote::single;
                } else if (c == U'"') {
                    begun = true;
                    quote = Quote::dbl;
                } else {
                    begun = true;
                    word.push_back(c);
                }
                break;
        }
    }
    // An unterminated quote still yields its word. For example, --x 'a b gives --x and "a b".
    if (begun) words.push_back(core::encode_utf8(word));
    return words;
}

}  // namespace

// Empty pieces between NULs are dropped, so a trailing NUL or doubled NULs add nothing. For
// example, "a\0b\0" gives ["a", "b"].
std::vector<std::string> split_cmdline(std::span<const std::uint8_t> bytes) {
    std::vector<std::string> pieces;
    const std::string_view all{reinterpret_cast<const char*>(bytes.data()), bytes.size()};
    std::size_t start = 0;
    while (start <= all.size()) {
        auto end = all.find('\0', start);
        if (end == std::string_view::npos) end = all.size();
        if (end > start) pieces.push_back(core::utf8_lossy(all.substr(start, end - start)));
        start = end + 1;
    }
    // Only exactly one non-empty piece is split again into words. A single real argument that
    // contains spaces is split as well. Zero or several pieces are returned unchanged.
    if (pieces.size() != 1) return pieces;
    return split_words(core::decode_utf8_lossy(pieces.front()));
}

bool has_type_argument(std::span<const std::string> args) {
    return std::ranges::any_of(args, [](const std::string& arg) {
        // Matches "--type" alone or "--type=value". A longer flag such as "--typeface" fails
        // because its next character is not '='.
        return arg == k_type || (arg.starts_with(k_type) && arg.size() > k_type.size() && arg[k_type.size()] == '=');
    });
}

// The last occurrence wins, and a bare flag as the final word is ignored. For example,
// [--proxy-pac-url=a, --proxy-pac-url, b] gives b.
std::optional<std::string> pac_url_from_cmdline(std::span<const std::string> args) {
    std::optional<std::string> found;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i].starts_with(k_pac_joined)) {
            found = args[i].substr(k_pac_joined.size());
        } else if (args[i] == k_pac && i + 1 < args.size()) {
            found = args[++i];
        }
    }
    return found;
}

// Keeps the last component that is neither empty nor ".", so "/a/b/" and "/a/b/." both give "b". A
// ".." component is kept and rejected below.
std::optional<std::string> executable_name(std::string_view link_target) {
    std::string_view last;
    std::size_t start = 0;
    while (start <= link_target.size()) {
        auto end = link_target.find('/', start);
        if (end == std::string_view::npos) end = link_target.size();
        const auto piece = link_target.substr(start, end - start);
        if (!piece.empty() && piece != ".") last = piece;
        start = end + 1;
    }
    std::string name = core::utf8_lossy(last);
    // For example, "/usr/bin/Discord (deleted)" gives "Discord".
    if (name.ends_with(k_deleted)) name.resize(name.size() - k_deleted.size());
    // Checked after the suffix goes: " (deleted)" alone names no file, and ".. (deleted)" no name.
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return name;
}

std::optional<DiscordProcess> read_discord_process(std::uint32_t pid, const std::string& proc_root,
                                                   std::uint32_t uid) {
    // Every read goes through the one directory descriptor: once the process is gone, a reused
    // pid cannot answer in its place.
    const std::string dir_path = proc_root + "/" + std::to_string(pid);
    const core::UniqueFd dir{::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (!dir) return std::nullopt;
    struct stat meta {};
    // The directory's owner must equal uid. A process owned by another user is skipped, not
    // reported as an error.
    if (::fstat(dir.get(), &meta) != 0 || meta.st_uid != uid) return std::nullopt;

    std::array<char, k_link_limit> link{};
    const ssize_t link_size = ::readlinkat(dir.get(), "exe", link.data(), link.size());
    // Zero, an error, or a buffer-filling length all reject the process. The link text is not
    // NUL-terminated, so its length comes only from the return value.
    if (link_size <= 0 || static_cast<std::size_t>(link_size) >= link.size()) return std::nullopt;
    const auto name = executable_name(std::string_view{link.data(), static_cast<std::size_t>(link_size)});
    if (!name || *name != k_executable) return std::nullopt;

    const auto first = read_stat(dir.get());
    if (!first) return std::nullopt;

    const auto cmdline = read_proc_file(dir.get(), "cmdline", k_cmdline_limit);
    if (!cmdline) return std::nullopt;
    const auto args = split_cmdline(
        std::span{reinterpret_cast<const std::uint8_t*>(cmdline->data()), cmdline->size()});
    // Any process with a type argument is skipped, so only command lines without one can be
    // returned.
    if (has_type_argument(args)) return std::nullopt;
    auto pac_url = pac_url_from_cmdline(args);

    // The same start time after all the reads proves the pid still names the same process.
    const auto second = read_stat(dir.get());
    if (!second || second->start_time != first->start_time) return std::nullopt;
    return DiscordProcess{std::move(pac_url), first->start_time, pid};
}

std::expected<std::optional<DiscordProcess>, DiscordProcessError> scan_discord_processes(
    const std::string& proc_root, std::uint32_t uid) {
    DIR* listing = ::opendir(proc_root.c_str());
    // Only failing to open the listing is an error. Every per-process failure just skips that pid.
    if (!listing) return std::unexpected(DiscordProcessError::inspect(system_error_text(errno)));
    std::vector<std::uint32_t> pids;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (!entry) break;  // the end, or an error: the names gathered so far are used
        const std::string_view name{entry->d_name};
        // Only all-digit names are pids, so entries such as "self" are skipped.
        if (name.empty() || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) continue;
        std::uint32_t pid = 0;
        const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
        // from_chars rejects values beyond the uint32 range, so a 20-digit name is skipped.
        if (ec != std::errc{} || end != name.data() + name.size()) continue;
        pids.push_back(pid);
    }
    ::closedir(listing);
    // Sorting makes the result deterministic: among several matching processes, the lowest pid is
    // returned.
    std::ranges::sort(pids);
    for (const auto pid : pids) {
        if (auto process = read_discord_process(pid, proc_root, uid)) return process;
    }
    // Finding no match is success with an empty optional, which is distinct from the inspect
    // error.
    return std::optional<DiscordProcess>{};
}

}  // namespace korvelant::runtime

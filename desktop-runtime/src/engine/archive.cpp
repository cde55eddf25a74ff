/*
 * Pulls one named file out of an in-memory gzip tarball or zip archive, refusing anything
 * malformed, ambiguous or too large. extract_archive_entry picks the format from the leading
 * bytes. The tar path inflates the whole gzip member with inflate_all into a ByteBuffer, then
 * find_tar_entry walks the ustar headers to place the entry; the resulting ArchiveEntry owns that
 * buffer plus an offset and size into it. The zip path finds the end record and walks the central
 * directory, cross-checking each local header. It copies or inflates only the wanted entry, then
 * checks its length and CRC. Every entry name, wanted or not, must pass check_archive_entry_path
 * and be unique after that check.
 */
#include "korvelant/runtime/engine/archive.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <set>
#include <utility>

#include "engine/engine_errors.hpp"
#include "engine/huge_pages.hpp"
#include "korvelant/core/fatal.hpp"

namespace korvelant::runtime {

using engine_detail::repair_error;
using protocol::TunnelError;

namespace {

// Every refusal in this file is the same repair error, so callers cannot tell one malformed case
// from another.
std::unexpected<TunnelError> refuse() { return std::unexpected(repair_error()); }

// a + b, or nothing when it does not fit in size_t.
std::optional<std::size_t> checked_add(std::size_t a, std::size_t b) {
    std::size_t sum = 0;
    // Compiler builtin that reports whether the true sum wrapped.
    if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
    return sum;
}

std::string_view text_field(ByteSpan field) {
    // Fixed-width fields are NUL padded: the text stops at the first zero byte, or fills the whole
    // field when there is none. Example: "abc\0\0" gives "abc".
    const auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
    return {reinterpret_cast<const char*>(field.data()), static_cast<std::size_t>(end - field.begin())};
}

// Space plus the range tab, line feed, vertical tab, form feed and carriage return.
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// zlib's inflate state, set up for one direction (gzip or raw) and released on every way out.
struct Inflater {
    z_stream stream{};
    bool ready = false;
    // When inflateInit2 fails, ready stays false and the destructor skips inflateEnd on a stream
    // that was never set up.
    explicit Inflater(int window_bits) { ready = inflateInit2(&stream, window_bits) == Z_OK; }
    ~Inflater() {
        if (ready) inflateEnd(&stream);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
};

constexpr std::size_t k_least_inflate_room = 64 * 1024;

// Inflates the whole of `input` as one stream into at most `limit` + 1 bytes, straight into a buffer
// of `first_size` bytes (clamped to that ceiling) that grows only when the data runs longer.
// Succeeds only when the stream ends exactly at the end of the input and the output stays within
// `limit`.
std::expected<ByteBuffer, TunnelError> inflate_all(ByteSpan input, int window_bits, std::size_t limit,
                                                   std::size_t first_size) {
    Inflater inflater(window_bits);
    if (!inflater.ready) return refuse();
    z_stream& z = inflater.stream;
    // Example: limit 100 gives a ceiling of 101, so reaching 101 bytes while the stream has not
    // ended is refused.
    const std::size_t ceiling = limit + 1;  // one byte more than allowed tells "too much"
    ByteBuffer out;
    // The first size is raised to at least 64 KiB and capped at the ceiling; a small limit
    // therefore wins over the 64 KiB floor.
    out.reserve(std::min(std::max(first_size, k_least_inflate_room), ceiling));
    std::size_t consumed = 0;
    for (;;) {
        // Grows only when the buffer is full. Once capacity has reached the ceiling, more output
        // means the data is too long.
        if (out.size() == out.capacity()) {
            if (out.capacity() >= ceiling) return refuse();
            // Never past the ceiling, so a bomb costs at most the limit in memory.
            out.reserve(std::min(std::max(out.capacity() * 2, k_least_inflate_room), ceiling));
        }
        const std::span<std::uint8_t> spare = out.spare();
        // zlib counts in uInt, so each call takes at most that many bytes in and out; later turns
        // of the loop feed the rest.
        const std::size_t room = std::min<std::size_t>(spare.size(), std::numeric_limits<uInt>::max());
        const std::size_t in_now = std::min<std::size_t>(input.size() - consumed, std::numeric_limits<uInt>::max());
        z.next_in = const_cast<Bytef*>(input.data() + consumed);
        z.avail_in = static_cast<uInt>(in_now);
        z.next_out = spare.data();
        z.avail_out = static_cast<uInt>(room);
        const int rc = inflate(&z, Z_NO_FLUSH);
        // Advances only by what inflate actually took, which keeps next_in correct on the next
        // turn.
        consumed += in_now - z.avail_in;
        out.commit(room - z.avail_out);
        if (rc == Z_STREAM_END) break;
        // No progress with all input used and output room left means the stream needs bytes the
        // input does not have.
        if (rc == Z_BUF_ERROR && consumed == input.size() && z.avail_out != 0) return refuse();  // truncated
        // A Z_BUF_ERROR that falls through here means the output was full; the next turn grows it.
        if (rc != Z_OK && rc != Z_BUF_ERROR) return refuse();
    }
    // A stream that ends after filling exactly to the ceiling still gets here with limit + 1
    // bytes.
    if (out.size() > limit) return refuse();
    // Bytes after the end of the stream, such as a second gzip member, are refused.
    if (consumed != input.size()) return refuse();
    return out;
}

}  // namespace

// Strict UTF-8: lead bytes C0, C1 and F5 and above are rejected, and the narrowed lo..hi range on
// the second byte refuses overlong forms, surrogates and code points above U+10FFFF. Example: E0
// 80 80 fails because lo is A0; ED A0 80 fails because hi is 9F.
bool is_utf8(std::string_view text) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        unsigned lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text fails.
        if (n - i < len) return false;
        if (p[i + 1] < lo || p[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k) {
            if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
        }
        i += len;
    }
    return true;
}

// Refuses backslash, colon, control bytes, DEL, a leading slash, and any empty, "." or ".."
// segment. One trailing slash is dropped from the returned name. Examples: "a/b/" gives "a/b";
// "a//b", "a/../b" and "a/b//" are refused.
std::expected<std::string, TunnelError> check_archive_entry_path(std::string_view name) {
    if (name.empty()) return refuse();
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\\' || c == ':' || c < 0x20 || c == 0x7F) return refuse();
    }
    if (name.front() == '/') return refuse();
    std::string_view rest = name;
    if (rest.back() == '/') rest.remove_suffix(1);
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = rest.find('/', start);
        const std::string_view segment =
            rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (segment.empty() || segment == "." || segment == "..") return refuse();
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return std::string(rest);
}

// Accepts octal digits with optional surrounding ASCII space, stopping at the first NUL. Example:
// "0000644 " gives 420; an all-blank field is refused.
std::expected<std::uint64_t, TunnelError> parse_tar_octal(ByteSpan field) {
    std::string_view text = text_field(field);
    if (!is_utf8(text)) return refuse();
    while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
    if (text.empty()) return refuse();
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '7') return refuse();
        // Above max >> 3, the next shift would push set bits out of 64 bits.
        if (value > (std::numeric_limits<std::uint64_t>::max() >> 3)) return refuse();
        value = (value << 3) | static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

std::expected<std::uint16_t, TunnelError> read_u16_le(ByteSpan bytes, std::size_t offset) {
    // Written as a subtraction after the bounds check, so a huge offset cannot wrap offset + 2.
    // Example: bytes 34 12 give 0x1234.
    if (offset > bytes.size() || bytes.size() - offset < 2) return refuse();
    return static_cast<std::uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

std::expected<std::uint32_t, TunnelError> read_u32_le(ByteSpan bytes, std::size_t offset) {
    if (offset > bytes.size() || bytes.size() - offset < 4) return refuse();
    return static_cast<std::uint32_t>(bytes[offset]) | (static_cast<std::uint32_t>(bytes[offset + 1]) << 8) |
           (static_cast<std::uint32_t>(bytes[offset + 2]) << 16) | (static_cast<std::uint32_t>(bytes[offset + 3]) << 24);
}

void ByteBuffer::reserve(std::size_t capacity) {
    // Never shrinks. Each growth allocates without zeroing, copies only the live bytes and frees
    // the old block, which is why inflate_all grows by doubling.
    if (capacity <= capacity_) return;
    auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    engine_detail::prefer_huge_pages({grown.get(), capacity});
    if (size_ != 0) std::memcpy(grown.get(), data_.get(), size_);
    data_ = std::move(grown);
    capacity_ = capacity;
}

ArchiveEntry::ArchiveEntry(ByteBuffer storage, std::size_t offset, std::size_t size) noexcept
    : storage_(std::move(storage)), offset_(offset), size_(size) {
    // An entry outside its buffer is treated as fatal rather than returned as an error; the test
    // subtracts instead of adding, so it cannot wrap.
    if (offset_ > storage_.size() || size_ > storage_.size() - offset_) core::fatal("archive entry outside its buffer");
}

std::expected<ByteBuffer, TunnelError> gunzip_single_member(ByteSpan archive, std::size_t limit) {
    // 16 + window bits: a gzip wrapper only (no zlib or raw stream), header CRC and trailer checked.
    // The trailer's length (modulo 2^32) sizes the output in one piece; inflate checks it against
    // the real length at the end, so a wrong one only costs a wrong first size.
    const std::uint32_t recorded = archive.size() >= 4 ? read_u32_le(archive, archive.size() - 4).value_or(0) : 0;
    // inflate_all clamps this first size to limit + 1, so a large recorded length cannot reserve
    // more than the limit allows.
    return inflate_all(archive, 16 + MAX_WBITS, limit, recorded);
}

std::expected<TarEntryPlace, TunnelError> find_tar_entry(ByteSpan data, std::string_view wanted) {
    // Fewer bytes than one header block cannot be an archive.
    if (data.size() < k_tar_block) return refuse();

    // Duplicate names anywhere are refused, even when neither copy is the wanted file.
    std::set<std::string, std::less<>> seen;
    // The wanted file's place in the data, once found.
    std::optional<TarEntryPlace> found;
    std::size_t offset = 0;
    for (;;) {
        // Every header lies wholly inside the data: checked before the step to it.
        const ByteSpan header = data.subspan(offset, k_tar_block);
        if (std::all_of(header.begin(), header.end(), [](std::uint8_t b) { return b == 0; })) {
            // The end marker needs at least two whole zero blocks, and every byte after it must be
            // zero.
            if (data.size() - offset < 2 * k_tar_block) return refuse();
            const ByteSpan tail = data.subspan(offset);
            if (!std::all_of(tail.begin(), tail.end(), [](std::uint8_t b) { return b == 0; })) return refuse();
            // An archive that ends cleanly without the wanted file is still refused.
            if (!found) return refuse();
            return *found;
        }

        auto checksum = parse_tar_octal(header.subspan(148, 8));
        if (!checksum) return std::unexpected(checksum.error());
        std::uint64_t sum = 0;
        // The ustar checksum is the sum of all header bytes, with the 8-byte checksum field
        // counted as spaces.
        for (std::size_t i = 0; i < k_tar_block; ++i) sum += (i >= 148 && i < 156) ? 0x20 : header[i];
        if (sum != *checksum) return refuse();

        const std::string_view prefix = text_field(header.subspan(345, 155));
        const std::string_view name = text_field(header.subspan(0, 100));
        if (!is_utf8(prefix) || !is_utf8(name)) return refuse();
        // The ustar prefix field, when present, is joined to the name with a slash before the path
        // check.
        std::string full_name = prefix.empty() ? std::string(name) : std::string(prefix) + "/" + std::string(name);
        auto normalised = check_archive_entry_path(full_name);
        if (!normalised) return std::unexpected(normalised.error());
        if (!seen.insert(*normalised).second) return refuse();

        auto size = parse_tar_octal(header.subspan(124, 12));
        if (!size) return std::unexpected(size.error());
        if (*size > k_max_entry_size) return refuse();
        const auto entry_size = static_cast<std::size_t>(*size);

        const std::uint8_t type = header[156];
        const std::string_view link_name = text_field(header.subspan(157, 100));
        if (!is_utf8(link_name)) return refuse();
        // Only regular files (type NUL or '0') and directories ('5') pass, and any link name is
        // refused.
        if (type != 0 && type != '0' && type != '5') return refuse();
        if (!link_name.empty()) return refuse();
        const bool directory = type == '5';
        if (directory && entry_size != 0) return refuse();

        const std::size_t data_start = offset + k_tar_block;
        const auto data_end = checked_add(data_start, entry_size);
        // The entry's whole data must be inside the inflated bytes.
        if (!data_end || *data_end > data.size()) return refuse();

        if (*normalised == wanted) {
            if (directory) return refuse();
            // The walk goes on after a match, so later headers, duplicates and the end marker are
            // still checked.
            found = TarEntryPlace{data_start, entry_size};
        }

        // Rounds the data up to whole blocks: size 0 takes none, size 1 takes one, one block plus
        // one byte takes two.
        const std::size_t padded = (entry_size + k_tar_block - 1) / k_tar_block * k_tar_block;
        const auto next = checked_add(data_start, padded);
        if (!next) return refuse();
        const auto next_end = checked_add(*next, k_tar_block);
        // The next header must fit in the data, which keeps the loop's promise that every header
        // lies wholly inside it; data that stops right after an entry is refused here.
        if (!next_end || *next_end > data.size()) return refuse();
        offset = *next;
    }
}

std::expected<ArchiveEntry, TunnelError> extract_tar_gz_entry(ByteSpan archive, std::string_view wanted) {
    auto inflated = gunzip_single_member(archive, k_max_tar_data);
    if (!inflated) return std::unexpected(inflated.error());
    const auto place = find_tar_entry(inflated->bytes(), wanted);
    if (!place) return std::unexpected(place.error());
    // The inflated buffer moves into the entry, which only records where the file lies in it.
    return ArchiveEntry(std::move(*inflated), place->offset, place->size);
}

std::expected<ArchiveEntry, TunnelError> extract_zip_entry(ByteSpan archive, std::string_view wanted) {
    constexpr std::uint32_t k_end_signature = 0x06054B50;
    constexpr std::uint32_t k_central_signature = 0x02014B50;
    constexpr std::uint32_t k_local_signature = 0x04034B50;
    constexpr std::size_t k_end_size = 22;
    constexpr std::size_t k_central_size = 46;
    constexpr std::size_t k_local_size = 30;

    const std::size_t length = archive.size();
    if (length < k_end_size) return refuse();

    // The end record: the last candidate whose comment reaches exactly the end of the archive.
    std::optional<std::size_t> end_offset;
    // The end record is 22 bytes plus a comment of at most k_max_zip_comment bytes, so it cannot
    // start before this offset.
    const std::size_t lowest = length > k_end_size + k_max_zip_comment ? length - k_end_size - k_max_zip_comment : 0;
    // Scans backward from the last possible start, length - 22, down to lowest inclusive. Example:
    // a 22-byte archive tries only offset 0.
    for (std::size_t at = length - k_end_size + 1; at-- > lowest;) {
        auto signature = read_u32_le(archive, at);
        if (!signature) return std::unexpected(signature.error());
        if (*signature != k_end_signature) continue;
        auto comment_length = read_u16_le(archive, at + 20);
        if (!comment_length) return std::unexpected(comment_length.error());
        // A signature that happens to sit inside a comment is skipped unless its own comment
        // length reaches the end exactly.
        if (at + k_end_size + *comment_length == length) {
            end_offset = at;
            break;
        }
    }
    if (!end_offset) return refuse();
    const std::size_t eocd = *end_offset;

    auto disk = read_u16_le(archive, eocd + 4);
    auto directory_disk = read_u16_le(archive, eocd + 6);
    auto on_disk = read_u16_le(archive, eocd + 8);
    auto total = read_u16_le(archive, eocd + 10);
    auto directory_size = read_u32_le(archive, eocd + 12);
    auto directory_offset = read_u32_le(archive, eocd + 16);
    if (!disk || !directory_disk || !on_disk || !total || !directory_size || !directory_offset) return refuse();
    // Only single-disk archives are accepted.
    if (*disk != 0 || *directory_disk != 0) return refuse();
    // An entry count of 0xFFFF is the zip64 marker and is refused, as are a count that differs
    // from the per-disk count and an empty archive.
    if (*total == 0xFFFF || *total != *on_disk || *total == 0) return refuse();
    const std::size_t directory_start = *directory_offset;
    const auto directory_end = checked_add(directory_start, *directory_size);
    // The central directory must end exactly where the end record starts, with no gap between
    // them.
    if (!directory_end || *directory_end != eocd) return refuse();

    std::set<std::string, std::less<>> seen;
    std::optional<ArchiveEntry> found;
    std::size_t declared_total = 0;
    std::size_t h = directory_start;
    for (std::size_t index = 0; index < *total; ++index) {
        const auto fixed_end = checked_add(h, k_central_size);
        // Each header's fixed 46 bytes must lie before the end record.
        if (!fixed_end || *fixed_end > eocd) return refuse();
        auto signature = read_u32_le(archive, h);
        if (!signature) return std::unexpected(signature.error());
        if (*signature != k_central_signature) return refuse();

        auto flags = read_u16_le(archive, h + 8);
        auto method = read_u16_le(archive, h + 10);
        auto crc = read_u32_le(archive, h + 16);
        auto compressed = read_u32_le(archive, h + 20);
        auto uncompressed = read_u32_le(archive, h + 24);
        auto name_length = read_u16_le(archive, h + 28);
        auto extra_length = read_u16_le(archive, h + 30);
        auto comment_length = read_u16_le(archive, h + 32);
        auto attributes = read_u32_le(archive, h + 38);
        auto local_offset = read_u32_le(archive, h + 42);
        if (!flags || !method || !crc || !compressed || !uncompressed || !name_length || !extra_length ||
            !comment_length || !attributes || !local_offset)
            return refuse();

        if ((*flags & 0x0001) != 0) return refuse();  // encrypted
        // Only stored (method 0) and deflate (method 8) are read.
        if (*method != 0 && *method != 8) return refuse();
        if (*compressed > k_max_zip_compressed) return refuse();
        if (*uncompressed > k_max_entry_size) return refuse();
        // Stored data is copied as is, so both sizes must agree.
        if (*method == 0 && *compressed != *uncompressed) return refuse();
        declared_total += *uncompressed;  // each at most 128 MiB, so no overflow before the check
        if (declared_total > k_max_zip_total) return refuse();

        // Name, extra field and comment follow the fixed part; the next central header starts
        // right after them.
        const std::size_t header_end = *fixed_end + *name_length + *extra_length + *comment_length;
        if (header_end > eocd) return refuse();

        const std::string_view name(reinterpret_cast<const char*>(archive.data() + *fixed_end), *name_length);
        if (!is_utf8(name)) return refuse();
        auto normalised = check_archive_entry_path(name);
        if (!normalised) return std::unexpected(normalised.error());
        if (!seen.insert(*normalised).second) return refuse();

        // The high half of the external attributes holds Unix file-type bits. 0 means none were
        // recorded; apart from that only 0x4000, which is taken as a directory below, and 0x8000
        // pass.
        const std::uint32_t file_type = (*attributes >> 16) & 0xF000;
        if (file_type != 0 && file_type != 0x4000 && file_type != 0x8000) return refuse();
        // name.back is safe here because check_archive_entry_path refused any empty name.
        const bool directory = name.back() == '/' || file_type == 0x4000;
        if (directory && *uncompressed != 0) return refuse();

        const std::size_t local = *local_offset;
        const auto local_fixed_end = checked_add(local, k_local_size);
        // Each local header must lie before the central directory.
        if (!local_fixed_end || *local_fixed_end > directory_start) return refuse();
        auto local_signature = read_u32_le(archive, local);
        auto local_flags = read_u16_le(archive, local + 6);
        auto local_method = read_u16_le(archive, local + 8);
        auto local_compressed = read_u32_le(archive, local + 18);
        auto local_uncompressed = read_u32_le(archive, local + 22);
        auto local_name_length = read_u16_le(archive, local + 26);
        auto local_extra_length = read_u16_le(archive, local + 28);
        if (!local_signature || !local_flags || !local_method || !local_compressed || !local_uncompressed ||
            !local_name_length || !local_extra_length)
            return refuse();
        if (*local_signature != k_local_signature) return refuse();
        if (*local_name_length != *name_length) return refuse();
        const std::size_t data_start = *local_fixed_end + *local_name_length + *local_extra_length;
        const auto data_end = checked_add(data_start, *compressed);
        if (!data_end || *data_end > directory_start) return refuse();
        // The local name must match the central name byte for byte.
        if (!std::equal(archive.begin() + static_cast<std::ptrdiff_t>(*local_fixed_end),
                        archive.begin() + static_cast<std::ptrdiff_t>(*local_fixed_end + *name_length),
                        archive.begin() + static_cast<std::ptrdiff_t>(*fixed_end)))
            return refuse();
        if (*local_flags != *flags || *local_method != *method) return refuse();
        // With flag bit 3 set, the sizes follow the data in a descriptor, so the local header's
        // copies are only compared when that bit is clear.
        if ((*flags & 0x0008) == 0 && (*local_compressed != *compressed || *local_uncompressed != *uncompressed))
            return refuse();

        // Only the wanted entry's data is read; every other entry is only checked.
        if (*normalised == wanted) {
            if (directory) return refuse();
            const ByteSpan stored = archive.subspan(data_start, *compressed);
            ByteBuffer content;
            if (*method == 0) {
                content.reserve(stored.size());
                // The copy is skipped when there is nothing to copy.
                if (!stored.empty()) std::memcpy(content.spare().data(), stored.data(), stored.size());
                content.commit(stored.size());
            } else {
                // Negative window bits mean raw deflate without a wrapper. The first size is the
                // declared size clamped to k_max_inflate_reserve.
                auto inflated = inflate_all(stored, -MAX_WBITS, k_max_entry_size,
                                            std::min<std::size_t>(*uncompressed, k_max_inflate_reserve));
                if (!inflated) return std::unexpected(inflated.error());
                content = std::move(*inflated);
            }
            const ByteSpan bytes = content.bytes();
            // Whatever the method, the output must equal the declared uncompressed size.
            if (bytes.size() != *uncompressed) return refuse();
            uLong actual = crc32(0L, Z_NULL, 0);
            std::size_t done = 0;
            while (done < bytes.size()) {
                // crc32 takes a uInt length, so the bytes go in 1 GiB pieces.
                const std::size_t piece = std::min<std::size_t>(bytes.size() - done, 1u << 30);
                actual = crc32(actual, bytes.data() + done, static_cast<uInt>(piece));
                done += piece;
            }
            if (static_cast<std::uint32_t>(actual) != *crc) return refuse();
            const std::size_t size = bytes.size();
            // The walk continues after a match, so every later entry is still checked.
            found.emplace(std::move(content), 0, size);
        }
        h = header_end;
    }
    // The last central header must end exactly at the end record.
    if (h != eocd) return refuse();
    if (!found) return refuse();
    return std::move(*found);
}

std::expected<ArchiveEntry, TunnelError> extract_archive_entry(ByteSpan archive, std::string_view wanted) {
    // Gzip data starts with 1F 8B. Zip data starts with the local header signature and needs more
    // than 21 bytes, which leaves room for a 22-byte end record.
    if (archive.size() > 1 && archive[0] == 0x1F && archive[1] == 0x8B) return extract_tar_gz_entry(archive, wanted);
    if (archive.size() > 21 && archive[0] == 0x50 && archive[1] == 0x4B && archive[2] == 0x03 && archive[3] == 0x04)
        return extract_zip_entry(archive, wanted);
    return refuse();
}

}  // namespace korvelant::runtime

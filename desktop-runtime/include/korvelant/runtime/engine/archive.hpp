#pragma once

// Taking the engine binary out of a downloaded release archive, in memory. Both readers walk the
// whole archive and refuse anything unusual in any entry, so a damaged or crafted archive is refused
// as a whole rather than partly trusted. Every refusal is {engine, engine_repair}.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvelant/protocol/tunnel_error.hpp"

namespace korvelant::runtime {

using ByteSpan = std::span<const std::uint8_t>;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t k_mib = 1024 * 1024;
inline constexpr std::size_t k_max_tar_data = 256 * k_mib;      // decompressed tar stream
inline constexpr std::size_t k_max_zip_total = 256 * k_mib;     // sum of declared zip sizes
inline constexpr std::size_t k_max_entry_size = 128 * k_mib;    // one entry's data
inline constexpr std::size_t k_max_zip_compressed = 64 * k_mib; // one zip entry, compressed
inline constexpr std::size_t k_tar_block = 512;
inline constexpr std::size_t k_max_zip_comment = 65535;
inline constexpr std::size_t k_max_inflate_reserve = 4 * k_mib;

// A byte buffer filled once by its producer (inflate, a copy) before anything reads it, so growing
// it writes no zeros first: a large output costs only the pages it fills.
class ByteBuffer {
public:
    ByteBuffer() = default;
    ByteBuffer(ByteBuffer&& other) noexcept
        : data_(std::move(other.data_)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    ByteBuffer& operator=(ByteBuffer&& other) noexcept {
        data_ = std::move(other.data_);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        return *this;
    }
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    ~ByteBuffer() = default;

    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    ByteSpan bytes() const noexcept { return {data_.get(), size_}; }
    // Room for at least `capacity` bytes in all; what is there already is kept.
    void reserve(std::size_t capacity);
    // The room after the bytes, for the producer to write into; `commit` then counts what it wrote.
    std::span<std::uint8_t> spare() noexcept { return {data_.get() + size_, capacity_ - size_}; }
    void commit(std::size_t written) noexcept { size_ += std::min(written, capacity_ - size_); }

private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// One file taken out of an archive: a view of the buffer it lies in, which it owns. The tar reader
// hands the entry back inside the whole decompressed tar data instead of copying it out.
class ArchiveEntry {
public:
    ArchiveEntry() = default;
    ArchiveEntry(ByteBuffer storage, std::size_t offset, std::size_t size) noexcept;

    ByteSpan bytes() const noexcept { return storage_.bytes().subspan(offset_, size_); }
    operator ByteSpan() const noexcept { return bytes(); }
    const std::uint8_t* data() const noexcept { return bytes().data(); }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    ByteSpan::iterator begin() const noexcept { return bytes().begin(); }
    ByteSpan::iterator end() const noexcept { return bytes().end(); }

    friend bool operator==(const ArchiveEntry& entry, ByteSpan other) noexcept {
        return std::ranges::equal(entry.bytes(), other);
    }

private:
    ByteBuffer storage_;
    std::size_t offset_ = 0;
    std::size_t size_ = 0;
};

// Checks an archive entry name and answers it without one trailing "/": not empty; no backslash,
// colon or control byte; not absolute; no empty, "." or ".." segment.
std::expected<std::string, protocol::TunnelError> check_archive_entry_path(std::string_view name);

// A numeric tar field: up to its first zero byte, UTF-8, white space trimmed, then one or more
// digits 0-7 that fit in 64 bits. A base-256 field is refused.
std::expected<std::uint64_t, protocol::TunnelError> parse_tar_octal(ByteSpan field);

std::expected<std::uint16_t, protocol::TunnelError> read_u16_le(ByteSpan bytes, std::size_t offset);
std::expected<std::uint32_t, protocol::TunnelError> read_u32_le(ByteSpan bytes, std::size_t offset);

// Decompresses exactly one complete gzip member of at most `limit` bytes of output. Anything after
// the first member, even zero padding, is refused: the release archives are single members, and a
// second member or trailing data would be bytes the digest covers but the reader would not look at.
// The output is sized once from the member's recorded length (its last four bytes), taken as a hint
// only: never more than the limit allows, and grown when the data runs longer.
std::expected<ByteBuffer, protocol::TunnelError> gunzip_single_member(ByteSpan archive, std::size_t limit);

// Where the regular file `wanted` (a normalised name) lies in the bytes of a ustar archive: every
// header is checked (checksum, name, size, type: files and folders only, no links), no name twice,
// the wanted name a file, and nothing but zero blocks (at least two) after the last entry.
struct TarEntryPlace {
    std::size_t offset = 0;
    std::size_t size = 0;
};
std::expected<TarEntryPlace, protocol::TunnelError> find_tar_entry(ByteSpan data, std::string_view wanted);

// The bytes of the regular file `wanted` (a normalised name) in a gzip-compressed ustar archive:
// `gunzip_single_member` then `find_tar_entry`.
std::expected<ArchiveEntry, protocol::TunnelError> extract_tar_gz_entry(ByteSpan archive, std::string_view wanted);

// The bytes of the file `wanted` (a normalised name) in a zip archive (stored or deflate entries).
std::expected<ArchiveEntry, protocol::TunnelError> extract_zip_entry(ByteSpan archive, std::string_view wanted);

// The reader chosen by the archive's first bytes: the gzip magic for a tar archive, the zip local
// header signature for a zip archive; anything else is refused.
std::expected<ArchiveEntry, protocol::TunnelError> extract_archive_entry(ByteSpan archive, std::string_view wanted);

// True for well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool is_utf8(std::string_view text) noexcept;

}  // namespace korvelant::runtime

#pragma once

// Taking the engine binary out of a downloaded release archive, in memory. Both readers walk the
// whole archive and refuse anything unusual in any entry, so a damaged or crafted archive is refused
// as a whole rather than partly trusted. Every refusal is {engine, engine_repair}.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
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
std::expected<Bytes, protocol::TunnelError> gunzip_single_member(ByteSpan archive, std::size_t limit);

// The bytes of the regular file `wanted` (a normalised name) in a gzip-compressed ustar archive.
std::expected<Bytes, protocol::TunnelError> extract_tar_gz_entry(ByteSpan archive, std::string_view wanted);

// The bytes of the file `wanted` (a normalised name) in a zip archive (stored or deflate entries).
std::expected<Bytes, protocol::TunnelError> extract_zip_entry(ByteSpan archive, std::string_view wanted);

// True for well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool is_utf8(std::string_view text) noexcept;

}  // namespace korvelant::runtime

/*
 * Builds tar streams, gzip and raw deflate data, and zip archives in memory, placing each byte by
 * hand so a test can set any checked field to a wrong value. TarEntry and ZipEntry each describe
 * one member, and ZipOptions describes the zip end record; their optional fields, when set,
 * replace the value the builder would otherwise compute. tar() writes each entry as a ustar header
 * plus its data padded to 512 bytes. zip() writes local records while collecting central records
 * in a second buffer, then appends that directory and the end record. All compression goes through
 * zlib, and gzip_zero_padded feeds a large zero-filled input to zlib in pieces.
 */
#pragma once

// Builds small tar, gzip and zip archives byte by byte, with knobs to break each field the readers
// check. Only for tests.

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvelant::testing {

using Bytes = std::vector<std::uint8_t>;

// Each character becomes one byte, and a sized string_view keeps its embedded NULs, which the
// octal and path tests rely on.
inline Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A minimal x86-64 ELF header followed by `tail`, enough for the format check.
inline Bytes fake_elf(std::string_view tail = "engine") {
    // Sized once: appending to a full 64-byte vector makes g++ 12 at -O2 warn of a copy past its end.
    Bytes elf(64 + tail.size(), 0);
    // Only these bytes and byte 18 are set; the rest of the first 64 bytes stays zero, and the
    // tail starts at offset 64.
    elf[0] = 0x7F, elf[1] = 'E', elf[2] = 'L', elf[3] = 'F', elf[4] = 2, elf[5] = 1, elf[6] = 1;
    elf[18] = 62;
    std::copy(tail.begin(), tail.end(), elf.begin() + 64);
    return elf;
}

// One tar member. type is written as the one-byte type flag, with '0' for a regular file and '5'
// for a directory. put_field silently cuts name, prefix and link_name to their field widths.
struct TarEntry {
    std::string name;
    Bytes data;
    char type = '0';
    std::string prefix;
    std::string link_name;
    std::optional<std::string> size_field;      // raw 12-byte field text instead of the octal size
    std::optional<std::string> checksum_field;  // raw 8-byte field text instead of the right checksum
    // Added before checksum_field is looked at, so it has no effect when checksum_field is set; a
    // delta of 1 stores a sum one above the true sum.
    int checksum_delta = 0;                      // added to the right checksum
    bool base256_size = false;
};

// Copies at most width bytes and leaves the rest of the field unchanged, which is zero in a fresh
// header. A shorter text is therefore NUL-padded, and a longer one is cut without notice.
inline void put_field(Bytes& block, std::size_t offset, std::size_t width, std::string_view text) {
    for (std::size_t i = 0; i < width && i < text.size(); ++i) block[offset + i] = static_cast<std::uint8_t>(text[i]);
}

inline std::string octal(std::uint64_t value, std::size_t digits) {
    std::string out(digits, '0');
    // Fills the digits from the right, three bits each; high digits that do not fit are dropped,
    // e.g. octal(8, 3) gives "010" but octal(8, 1) gives "0".
    for (std::size_t i = digits; i-- > 0; value >>= 3) out[i] = static_cast<char>('0' + (value & 7));
    return out;
}

inline Bytes tar_header(const TarEntry& e) {
    Bytes h(512, 0);
    put_field(h, 0, 100, e.name);
    // Mode, owner and group get fixed octal text, and the modification time at 136 gets zero
    // digits.
    put_field(h, 100, 8, "0000755");
    put_field(h, 108, 8, "0000000");
    put_field(h, 116, 8, "0000000");
    if (e.size_field) {
        put_field(h, 124, 12, *e.size_field);
    } else if (e.base256_size) {
        // The top bit of the first size byte marks the base-256 form. The loop fills bytes 135
        // down to 128 big-endian and leaves bytes 125 to 127 zero, so a 70-byte entry gets 70 in
        // byte 135 only.
        h[124] = 0x80;
        std::uint64_t v = e.data.size();
        for (std::size_t i = 135; i > 127; --i, v >>= 8) h[i] = static_cast<std::uint8_t>(v & 0xFF);
    } else {
        put_field(h, 124, 12, octal(e.data.size(), 11));
    }
    put_field(h, 136, 12, "00000000000");
    h[156] = static_cast<std::uint8_t>(e.type);
    put_field(h, 157, 100, e.link_name);
    put_field(h, 257, 8, std::string_view("ustar\0" "00", 8));
    put_field(h, 345, 155, e.prefix);
    unsigned sum = 0;
    // This is the ustar checksum rule: sum all 512 bytes unsigned, counting the checksum field as
    // eight spaces. For that reason the field is written only after the sum is taken.
    for (std::size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? 0x20 : h[i];
    // The conversion through int lets a negative delta lower the sum.
    sum = static_cast<unsigned>(static_cast<int>(sum) + e.checksum_delta);
    if (e.checksum_field) {
        put_field(h, 148, 8, *e.checksum_field);
    } else {
        // The sum is written as six octal digits, then a NUL, then a space. The largest possible
        // sum, 512 * 255 = 130560, fits in six digits.
        std::string field = octal(sum, 6);
        field.push_back('\0');
        field.push_back(' ');
        put_field(h, 148, 8, field);
    }
    return h;
}

// A tar stream: each entry's header and padded data, then `end_blocks` zero blocks.
inline Bytes tar(const std::vector<TarEntry>& entries, std::size_t end_blocks = 2) {
    Bytes out;
    for (const auto& e : entries) {
        const Bytes h = tar_header(e);
        out.insert(out.end(), h.begin(), h.end());
        out.insert(out.end(), e.data.begin(), e.data.end());
        // Rounds up to the next 512-byte boundary. The header is already whole, so only the data
        // is padded: 12 data bytes grow to one full block, and an empty entry adds nothing.
        out.resize((out.size() + 511) / 512 * 512, 0);
    }
    // An end_blocks of 0 or 1 lets tests build archives with missing or short end markers.
    out.resize(out.size() + end_blocks * 512, 0);
    return out;
}

// zlib stream with the given window bits: 16 + 15 for gzip, -15 for raw deflate.
inline Bytes deflate_with(const Bytes& data, int window_bits) {
    z_stream z{};
    if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // deflateBound plus slack leaves room for the whole output, so the single Z_FINISH call is
    // expected to reach Z_STREAM_END; any other result is thrown.
    Bytes out(deflateBound(&z, static_cast<uLong>(data.size())) + 64);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// 16 + MAX_WBITS wraps the deflate data in a gzip header and trailer; -MAX_WBITS gives raw deflate
// with no wrapper, the form zip entries store.
inline Bytes gzip(const Bytes& data) { return deflate_with(data, 16 + MAX_WBITS); }
inline Bytes raw_deflate(const Bytes& data) { return deflate_with(data, -MAX_WBITS); }

// A gzip member of `head` followed by zero bytes up to `total` bytes, compressed piece by piece so
// the whole input never sits in memory.
inline Bytes gzip_zero_padded(const Bytes& head, std::size_t total) {
    z_stream z{};
    deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    const Bytes zeros(1 << 20, 0);
    Bytes out;
    Bytes chunk(1 << 16);
    // total counts the head as well as the zeros. The first pass feeds the head, cut short if
    // total is smaller, and later passes feed up to 1 MiB of zeros each. For example, total =
    // head.size() + 1 takes two passes, the second feeding one zero byte.
    std::size_t left = total;
    bool first = true;
    for (;;) {
        const Bytes& source = first ? head : zeros;
        const std::size_t now = std::min(left, source.size());
        first = false;
        left -= now;
        z.next_in = const_cast<Bytef*>(source.data());
        z.avail_in = static_cast<uInt>(now);
        // Only the pass that consumes the last input finishes the stream; earlier passes let
        // deflate hold data back.
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        int rc = Z_OK;
        do {
            z.next_out = chunk.data();
            z.avail_out = static_cast<uInt>(chunk.size());
            rc = deflate(&z, flush);
            out.insert(out.end(), chunk.begin(), chunk.end() - z.avail_out);
        } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
        if (left == 0) break;
    }
    deflateEnd(&z);
    return out;
}

inline std::uint32_t crc(const Bytes& data) {
    // Starts from zlib's initial CRC and gives the CRC-32 that zip records and gzip trailers
    // carry.
    return static_cast<std::uint32_t>(crc32(crc32(0L, Z_NULL, 0), data.data(), static_cast<uInt>(data.size())));
}

struct ZipEntry {
    std::string name;
    Bytes data;
    // zip() deflates data itself only when method is 8; for any other method the data is written
    // unchanged.
    std::uint16_t method = 8;
    std::uint16_t flags = 0;
    std::uint32_t external_mode = 0100755;  // upper 16 bits of the external attributes
    // Knobs that make the records disagree or lie.
    std::optional<std::string> local_name;
    std::optional<std::uint16_t> local_flags;
    std::optional<std::uint16_t> local_method;
    std::optional<std::uint32_t> crc_override;
    std::optional<std::uint32_t> uncompressed_override;  // both records
    // Replaces the uncompressed size in the local header only, and there it takes precedence over
    // uncompressed_override.
    std::optional<std::uint32_t> local_uncompressed_override;
    // The compressed sizes follow these bytes, but the CRC and the uncompressed size are still
    // computed from data.
    std::optional<Bytes> stored_override;  // the bytes written as the entry's data
};

struct ZipOptions {
    std::string comment;
    std::optional<std::uint16_t> total_override;
    std::optional<std::uint16_t> on_disk_override;
    // Written as this disk's number; the disk where the directory starts is always written as
    // zero.
    std::uint16_t disk = 0;
    std::optional<std::uint16_t> comment_length_override;
    Bytes after_comment;
    Bytes between_directory_and_end;
};

// Keeps only the low 16 bits, little-endian, which is why lengths can be passed in as uint32
// values.
inline void le16(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void le32(Bytes& out, std::uint32_t v) {
    le16(out, v & 0xFFFF);
    le16(out, v >> 16);
}

// Local records come first. Each one's offset is noted while its central record goes into a
// separate buffer, because the directory must follow every local record and point back to each of
// them.
inline Bytes zip(const std::vector<ZipEntry>& entries, const ZipOptions& options = {}) {
    Bytes out;
    Bytes central;
    for (const auto& e : entries) {
        const Bytes stored = e.stored_override ? *e.stored_override : (e.method == 8 ? raw_deflate(e.data) : e.data);
        const std::uint32_t crc_value = e.crc_override ? *e.crc_override : crc(e.data);
        const std::uint32_t size = e.uncompressed_override ? *e.uncompressed_override
                                                           : static_cast<std::uint32_t>(e.data.size());
        // Taken before the local header is written, so it is the start of that header.
        const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
        const std::string local_name = e.local_name ? *e.local_name : e.name;
        le32(out, 0x04034B50);
        le16(out, 20);
        le16(out, e.local_flags ? *e.local_flags : e.flags);
        le16(out, e.local_method ? *e.local_method : e.method);
        // Modification time and date are both zero.
        le32(out, 0);
        le32(out, crc_value);
        le32(out, static_cast<std::uint32_t>(stored.size()));
        le32(out, e.local_uncompressed_override ? *e.local_uncompressed_override : size);
        // The name length comes from the local name, so a longer local_name also moves where the
        // data begins.
        le16(out, static_cast<std::uint32_t>(local_name.size()));
        le16(out, 0);
        out.insert(out.end(), local_name.begin(), local_name.end());
        out.insert(out.end(), stored.begin(), stored.end());

        le32(central, 0x02014B50);
        le16(central, 0x0314);
        le16(central, 20);
        le16(central, e.flags);
        le16(central, e.method);
        le32(central, 0);
        le32(central, crc_value);
        le32(central, static_cast<std::uint32_t>(stored.size()));
        le32(central, size);
        le16(central, static_cast<std::uint32_t>(e.name.size()));
        // Extra length, comment length, start disk and internal attributes are all zero.
        le16(central, 0);
        le16(central, 0);
        le16(central, 0);
        le16(central, 0);
        // The mode fills the upper half of the external attributes; the lower half stays zero.
        le32(central, e.external_mode << 16);
        le32(central, offset);
        central.insert(central.end(), e.name.begin(), e.name.end());
    }
    const std::uint32_t directory_offset = static_cast<std::uint32_t>(out.size());
    out.insert(out.end(), central.begin(), central.end());
    // These bytes are not counted in the directory size, so the end record no longer directly
    // follows the directory it describes.
    out.insert(out.end(), options.between_directory_and_end.begin(), options.between_directory_and_end.end());
    const auto count = static_cast<std::uint16_t>(entries.size());
    le32(out, 0x06054B50);
    le16(out, options.disk);
    le16(out, 0);
    le16(out, options.on_disk_override ? *options.on_disk_override : count);
    le16(out, options.total_override ? *options.total_override : count);
    le32(out, static_cast<std::uint32_t>(central.size()));
    le32(out, directory_offset);
    // An override makes the recorded length disagree with the comment bytes that follow.
    le16(out, options.comment_length_override ? *options.comment_length_override
                                              : static_cast<std::uint32_t>(options.comment.size()));
    out.insert(out.end(), options.comment.begin(), options.comment.end());
    out.insert(out.end(), options.after_comment.begin(), options.after_comment.end());
    return out;
}

}  // namespace korvelant::testing

/*
 * Tests the engine archive readers on archives made by the builder: the entry path check, the tar
 * octal and little-endian helpers, tar.gz extraction and zip extraction of one wanted file. Each
 * success case compares the returned bytes with what was packed. Each refusal case also requires
 * the error to equal k_refused, so every kind of failure must map to that one error. The hostile
 * cases are tables, each row holding a trace name and a function that alters a fresh copy of the
 * default entries before the archive is built. Two tests change every byte of chosen headers and
 * require only that any success still returns the unchanged wanted file.
 */
#include "korvelant/runtime/engine/archive.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "engine/archive_builder.hpp"

namespace korvelant::runtime {
namespace {

using namespace korvelant::testing;
using protocol::TunnelError;
using protocol::TunnelFailureKind;
using protocol::TunnelStage;

// Every refused input is expected to report exactly this error, whatever the reason.
const TunnelError k_refused = TunnelError::of(TunnelFailureKind::engine, TunnelStage::engine_repair);
// The wanted path both default layouts place last, under the version directory.
constexpr std::string_view k_wanted = "sing-box-1.14.4-linux-amd64/sing-box";

TEST(ArchiveEntryPath, NormalisesOrRefuses) {
    struct Case {
        std::string_view name;
        std::optional<std::string_view> result;
    };
    // As the table sets out, one trailing slash is dropped. Empty names, absolute paths, doubled
    // slashes, dot segments, drive-like names, backslashes and control bytes are refused. Other
    // bytes, such as UTF-8 letters, pass unchanged.
    const Case cases[] = {
        {"sing-box-1.14.4-linux-amd64/sing-box", "sing-box-1.14.4-linux-amd64/sing-box"},
        {"dir/", "dir"},
        {"a", "a"},
        {"dir//", std::nullopt},
        {"", std::nullopt},
        {"/", std::nullopt},
        {"/etc/passwd", std::nullopt},
        {"a//b", std::nullopt},
        {"./a", std::nullopt},
        {"a/./b", std::nullopt},
        {"a/../b", std::nullopt},
        {"..", std::nullopt},
        {"c:/x", std::nullopt},
        {"a\\b", std::nullopt},
        {std::string_view("a\0b", 3), std::nullopt},
        {"a\nb", std::nullopt},
        {"a\x7f", std::nullopt},
        {"...", "..."},  // only the exact dot segments are special
        {"\xc3\xa9/x", "\xc3\xa9/x"},
    };
    for (const auto& c : cases) {
        // PrintToString escapes control bytes and the embedded NUL so the failing case can be read
        // in the output.
        SCOPED_TRACE(::testing::PrintToString(std::string(c.name)));
        auto got = check_archive_entry_path(c.name);
        if (c.result) {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, *c.result);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), k_refused);
        }
    }
}

TEST(TarOctal, ParsesTrimmedDigitsOnly) {
    struct Case {
        std::string_view field;
        std::optional<std::uint64_t> value;
    };
    // As the table sets out, surrounding spaces and tabs are skipped and a NUL ends the digits.
    // Signs, non-octal digits, inner spaces, a leading NUL, blank fields and values past 2^64 - 1
    // are refused. A 1 followed by 21 sevens is 1 + 63 bits of ones, exactly 2^64 - 1.
    const Case cases[] = {
        {std::string_view("0000644\0", 8), 0644},
        {" 644 ", 0644},
        {std::string_view("\t17\0garbage", 11), 017},
        {std::string_view("0001750\0 ", 9), 01750},  // the checksum's usual NUL-then-space ending
        {"1777777777777777777777", 0xFFFFFFFFFFFFFFFFull},
        {"2000000000000000000000", std::nullopt},  // 2^64
        {"", std::nullopt},
        {"   ", std::nullopt},
        {std::string_view("\0" "123", 4), std::nullopt},
        {"8", std::nullopt},
        {"12 3", std::nullopt},
        {"0x1f", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {"\x80\x00\x00\x01", std::nullopt},  // base-256
        {"\xff", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.field)));
        // The view's size is kept, so fields with embedded NULs reach the parser in full.
        const auto bytes = to_bytes(c.field);
        auto got = parse_tar_octal(bytes);
        // Checking presence first limits the dereference below to cases where both sides hold a
        // value.
        ASSERT_EQ(got.has_value(), c.value.has_value());
        if (got) {
            EXPECT_EQ(*got, *c.value);
        }
    }
}

TEST(LittleEndianReads, StayInsideTheBytes) {
    // With five bytes, a 16-bit read fits at offsets 0 to 3 and a 32-bit read at offsets 0 and 1.
    // A u16 read at offset 4 or a u32 read at offset 2 would need a sixth byte.
    const Bytes b{1, 2, 3, 4, 5};
    EXPECT_EQ(read_u16_le(b, 0).value(), 0x0201);
    EXPECT_EQ(read_u16_le(b, 3).value(), 0x0504);
    EXPECT_FALSE(read_u16_le(b, 4).has_value());
    EXPECT_EQ(read_u32_le(b, 1).value(), 0x05040302u);
    EXPECT_FALSE(read_u32_le(b, 2).has_value());
    // An offset of SIZE_MAX must be refused even though offset + 4 wraps around to a small number.
    EXPECT_FALSE(read_u32_le(b, std::size_t(-1)).has_value());
}

std::vector<TarEntry> release_entries() {
    // The wanted file comes last, so mutations using back() or pop_back() act on it. The headers
    // sit at 0, 512 and 1536, because the licence text fills the block at 1024.
    return {TarEntry{.name = "sing-box-1.14.4-linux-amd64/", .type = '5'},
            TarEntry{.name = "sing-box-1.14.4-linux-amd64/LICENSE", .data = to_bytes("license text")},
            TarEntry{.name = "sing-box-1.14.4-linux-amd64/sing-box", .data = fake_elf()}};
}

TEST(TarGz, ExtractsTheWantedFile) {
    auto got = extract_tar_gz_entry(gzip(tar(release_entries())), k_wanted);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, fake_elf());

    // Name split over the prefix field, a NUL type flag, and more than two zero blocks at the end.
    auto split = extract_tar_gz_entry(
        gzip(tar({TarEntry{.name = "sing-box", .data = to_bytes("x"), .type = '\0', .prefix = "sing-box-1.14.4-linux-amd64"}},
                 5)),
        k_wanted);
    // Success here means the reader joins prefix and name with a slash into k_wanted and takes the
    // NUL type flag as a regular file.
    ASSERT_TRUE(split.has_value());
    EXPECT_EQ(*split, to_bytes("x"));

    // An empty wanted file is returned as such; the install refuses it later.
    auto empty = extract_tar_gz_entry(gzip(tar({TarEntry{.name = std::string(k_wanted)}})), k_wanted);
    // The entry has a header and no data block, since tar() pads nothing for zero bytes.
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
}

TEST(TarGz, RefusesHostileArchives) {
    using Mutate = std::function<void(std::vector<TarEntry>&)>;
    const auto before = [](TarEntry e) {
        // The extra entry goes ahead of the release entries, so the refusal must come from a
        // member met before the wanted file.
        return Mutate([e](std::vector<TarEntry>& v) { v.insert(v.begin(), e); });
    };
    // Alters the wanted file's own header, the final entry.
    const auto last = [](std::function<void(TarEntry&)> f) { return Mutate([f](std::vector<TarEntry>& v) { f(v.back()); }); };
    struct Case {
        std::string_view name;
        Mutate mutate;
    };
    // In the size cases, base-256 and non-octal text fail to parse, 128 MiB + 1 is one byte over
    // the cap the case names, and 4096 asks for more bytes than remain after the wanted header
    // (one data block and two end blocks).
    const Case cases[] = {
        {"symbolic link", before(TarEntry{.name = "link", .type = '2', .link_name = "/etc/shadow"})},
        {"hard link", before(TarEntry{.name = "hard", .type = '1', .link_name = "sing-box-1.14.4-linux-amd64/LICENSE"})},
        {"GNU long name", before(TarEntry{.name = "././@LongLink", .data = to_bytes("x"), .type = 'L'})},
        {"PAX header", before(TarEntry{.name = "PaxHeaders/x", .data = to_bytes("10 a=bcd\n"), .type = 'x'})},
        {"PAX global header", before(TarEntry{.name = "pax_global_header", .data = to_bytes("10 a=bcd\n"), .type = 'g'})},
        {"character device", before(TarEntry{.name = "dev", .type = '3'})},
        {"FIFO", before(TarEntry{.name = "fifo", .type = '6'})},
        {"link name on a file", before(TarEntry{.name = "f", .data = to_bytes("x"), .link_name = "g"})},
        {"directory with data", before(TarEntry{.name = "d/", .data = to_bytes("x"), .type = '5'})},
        {"parent segment", before(TarEntry{.name = "../evil", .data = to_bytes("x")})},
        {"absolute path", before(TarEntry{.name = "/tmp/evil", .data = to_bytes("x")})},
        {"absolute through prefix", before(TarEntry{.name = "evil", .data = to_bytes("x"), .prefix = "/tmp"})},
        {"empty name", before(TarEntry{.name = "", .data = to_bytes("x")})},
        {"non-UTF-8 name", before(TarEntry{.name = "bad\xff", .data = to_bytes("x")})},
        {"duplicate file", [](auto& v) { v.push_back(v.back()); }},
        {"file and directory differing by a slash",
         before(TarEntry{.name = "sing-box-1.14.4-linux-amd64/sing-box/", .type = '5'})},
        {"wrong checksum", last([](TarEntry& e) { e.checksum_delta = 1; })},
        {"checksum of spaces", last([](TarEntry& e) { e.checksum_field = "        "; })},
        {"base-256 size", last([](TarEntry& e) { e.base256_size = true; })},
        {"non-octal size", last([](TarEntry& e) { e.size_field = "0000000009a"; })},
        {"entry over 128 MiB", last([](TarEntry& e) { e.size_field = octal(128 * 1024 * 1024 + 1, 11); })},
        {"size past the data", last([](TarEntry& e) { e.size_field = octal(4096, 11); })},
        {"wanted is a directory", [](auto& v) { v.back() = TarEntry{.name = std::string(k_wanted) + "/", .type = '5'}; }},
        {"wanted absent", [](auto& v) { v.pop_back(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from fresh release entries, so a mutation never carries over to the
        // next case.
        auto entries = release_entries();
        c.mutate(entries);
        auto got = extract_tar_gz_entry(gzip(tar(entries)), k_wanted);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), k_refused);
    }
}

TEST(TarGz, RefusesBadEndsAndStreams) {
    // good ends with two 512-byte zero blocks, its last 1024 bytes.
    const Bytes good = tar(release_entries());
    Bytes one_end_block = tar(release_entries(), 1);
    Bytes no_end = tar(release_entries(), 0);
    Bytes junk_after_end = good;
    // Only the final byte of the second end block changes.
    junk_after_end.back() = 1;
    Bytes junk_after_end_block = good;
    junk_after_end_block.resize(junk_after_end_block.size() + 512, 0);
    // good.size() - 1024 is the start of the first end block, so offset 600 from there lies 88
    // bytes into the second; the resize adds a third zero block after it.
    junk_after_end_block[good.size() - 1024 + 600] = 7;  // inside the second zero block
    // 511 bytes is one short of a full header block.
    Bytes short_data(511, 0);
    Bytes gz_good = gzip(good);
    // Removing five bytes cuts into the eight-byte gzip trailer.
    Bytes truncated(gz_good.begin(), gz_good.end() - 5);
    Bytes bad_trailer = gz_good;
    // The gzip trailer holds the CRC-32 and then the input length, both little-endian, so size - 6
    // is the CRC's third byte.
    bad_trailer[bad_trailer.size() - 6] ^= 1;  // CRC-32 of the member
    Bytes second_member = gz_good;
    const Bytes member = gzip(Bytes(10, 0));
    second_member.insert(second_member.end(), member.begin(), member.end());
    Bytes trailing_zero = gz_good;
    trailing_zero.push_back(0);
    // MAX_WBITS without the 16 produces a zlib wrapper, not gzip.
    Bytes zlib_stream = deflate_with(good, MAX_WBITS);

    struct Case {
        std::string_view name;
        Bytes archive;
    };
    const Case cases[] = {
        {"one zero block at the end", gzip(one_end_block)},
        {"no end blocks", gzip(no_end)},
        {"non-zero byte after the end", gzip(junk_after_end)},
        {"non-zero byte in the second end block", gzip(junk_after_end_block)},
        {"less than one block", gzip(short_data)},
        {"truncated gzip", truncated},
        {"gzip trailer CRC wrong", bad_trailer},
        // Data after the first member is refused, not ignored: pinned.
        {"second gzip member", second_member},
        {"one zero byte after the member", trailing_zero},
        {"zlib instead of gzip", zlib_stream},
        {"empty input", Bytes{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = extract_tar_gz_entry(c.archive, k_wanted);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), k_refused);
    }
}

TEST(TarGz, SurvivesEveryByteChangeInTheHeaders) {
    // Each change either leaves the same file readable or refuses the archive; none may crash or
    // read outside the data (the sanitizers watch).
    const Bytes good = tar(release_entries());
    const Bytes wanted = fake_elf();
    // 1536 follows the directory header, the licence header and the licence's one data block.
    for (std::size_t header : {std::size_t{0}, std::size_t{1536}}) {  // a directory, the wanted file
        for (std::size_t i = header; i < header + 512; ++i) {
            Bytes changed = good;
            // The tar is gzipped again after the change, so the gzip trailer stays valid and only
            // the tar reader sees the damaged byte.
            changed[i] ^= 0x41;
            auto got = extract_tar_gz_entry(gzip(changed), k_wanted);
            // A refusal is acceptable; only a success with different bytes fails the test.
            if (got) {
                EXPECT_EQ(*got, wanted) << "byte " << i;
            }
        }
    }
}

TEST(Gunzip, HoldsTheOutputLimitExactly) {
    const Bytes data(100000, 'a');
    // The second argument is the largest output allowed: exactly the data size passes, and one
    // byte less is refused.
    EXPECT_TRUE(gunzip_single_member(gzip(data), data.size()).has_value());
    EXPECT_FALSE(gunzip_single_member(gzip(data), data.size() - 1).has_value());
}

TEST(TarGz, HoldsTheDecompressedLimitOnAValidArchive) {
    // A valid archive padded with zero blocks: only the decompressed size can refuse it.
    const Bytes head = tar(release_entries());
    // This member decompresses to exactly k_max_tar_data bytes: the release tar followed by zeros.
    const Bytes at_limit = gzip_zero_padded(head, k_max_tar_data);
    EXPECT_TRUE(extract_tar_gz_entry(at_limit, k_wanted).has_value());
    const Bytes bomb = gzip_zero_padded(head, k_max_tar_data + 1);
    // Less than 2 MiB compressed yet over the limit once decompressed, so the refusal cannot come
    // from the input size.
    EXPECT_LT(bomb.size(), 2u * 1024u * 1024u);
    auto got = extract_tar_gz_entry(bomb, k_wanted);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), k_refused);
}

TEST(TarGz, TakesTheRecordedLengthAsAHintOnly) {
    // A file larger than the reader's least first room, so a short hint has to grow.
    auto entries = release_entries();
    // The wanted file becomes 64 + 300000 bytes.
    entries.back().data = fake_elf(std::string(300000, 'z'));
    const Bytes data = tar(entries);
    const Bytes good = gzip(data);
    // Overwrites the trailer's last four bytes, the recorded input length, with length taken
    // modulo 2^32 and written little-endian.
    const auto recorded = [&](std::uint64_t length) {
        Bytes archive = good;
        for (std::size_t i = 0; i < 4; ++i) {
            archive[archive.size() - 4 + i] = static_cast<std::uint8_t>(length >> (8 * i));
        }
        return archive;
    };
    struct Case {
        std::string_view name;
        std::uint64_t length;
        bool accepted;
    };
    // The trailer's length is also checked against the data, so only the true one is accepted.
    const Case cases[] = {
        {"equal to the data", data.size(), true},
        {"smaller than the data", data.size() / 3, false},
        {"zero", 0, false},
        {"larger than the data", data.size() + 1, false},
        {"above the limit", k_max_tar_data + 1, false},
        {"largest", 0xFFFFFFFF, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The tar is not gzipped again, so the CRC stays correct and only the length field differs
        // from the real data.
        auto got = extract_tar_gz_entry(recorded(c.length), k_wanted);
        ASSERT_EQ(got.has_value(), c.accepted);
        if (got) {
            EXPECT_EQ(*got, entries.back().data);
        } else {
            EXPECT_EQ(got.error(), k_refused);
        }
    }
}

std::vector<ZipEntry> zip_entries() {
    // The directory and README are stored and the wanted file is deflated. Their name lengths of
    // 28, 34 and 36 bytes are used by the damaged-frame test.
    return {ZipEntry{.name = "sing-box-1.14.4-linux-amd64/", .method = 0, .external_mode = 040755},
            ZipEntry{.name = "sing-box-1.14.4-linux-amd64/README", .data = to_bytes("read me"), .method = 0},
            ZipEntry{.name = std::string(k_wanted), .data = fake_elf(std::string(5000, 'z'))}};
}

TEST(Zip, ExtractsStoredAndDeflatedEntries) {
    auto deflated = extract_zip_entry(zip(zip_entries()), k_wanted);
    ASSERT_TRUE(deflated.has_value());
    EXPECT_EQ(*deflated, fake_elf(std::string(5000, 'z')));

    auto entries = zip_entries();
    entries.back().method = 0;
    entries.back().external_mode = 0;  // no file type recorded: a plain file
    auto stored = extract_zip_entry(zip(entries, {.comment = "release"}), k_wanted);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, fake_elf(std::string(5000, 'z')));

    // Sizes in a trailing data descriptor: the local header carries zeros.
    entries = zip_entries();
    // Bit 3 is set in both records, while the local CRC and compressed size stay filled in and
    // only the local uncompressed size is zeroed.
    entries.back().flags = 0x0008;
    entries.back().local_uncompressed_override = 0;
    EXPECT_TRUE(extract_zip_entry(zip(entries), k_wanted).has_value());

    // The longest comment the end-record search covers.
    EXPECT_TRUE(extract_zip_entry(zip(zip_entries(), {.comment = std::string(65535, 'c')}), k_wanted).has_value());
}

TEST(Zip, InflatesPastTheRoomReservedInAdvance) {
    // More than the 4 MiB reserved up front, in a pattern that shows any byte moved or lost as the
    // output grows.
    std::string tail(5 * 1024 * 1024, '\0');
    // The byte values change with position and shift every 4096 bytes, so a dropped or repeated
    // run of output changes what is compared below.
    for (std::size_t i = 0; i < tail.size(); ++i) tail[i] = static_cast<char>((i * 31 + i / 4096) % 251);
    auto entries = zip_entries();
    entries.back().data = fake_elf(tail);
    auto got = extract_zip_entry(zip(entries), k_wanted);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, entries.back().data);
}

TEST(Zip, RefusesHostileArchives) {
    using Mutate = std::function<void(std::vector<ZipEntry>&, ZipOptions&)>;
    // wanted() alters the last entry, the wanted file, while option() alters only the end-record
    // options.
    const auto wanted = [](std::function<void(ZipEntry&)> f) {
        return Mutate([f](std::vector<ZipEntry>& v, ZipOptions&) { f(v.back()); });
    };
    const auto option = [](std::function<void(ZipOptions&)> f) {
        return Mutate([f](std::vector<ZipEntry>&, ZipOptions& o) { f(o); });
    };
    struct Case {
        std::string_view name;
        Mutate mutate;
    };
    // Many cases make the local and central records disagree, so the reader must compare the two.
    // Encryption or a bad name on another entry refuses the whole archive. In the comment cases,
    // one extra byte after a 65535-byte comment places the end record one byte beyond the search,
    // and a length of 1 leaves one comment byte uncounted.
    const Case cases[] = {
        {"encrypted", wanted([](ZipEntry& e) { e.flags = 1; })},
        {"encrypted elsewhere", [](auto& v, auto&) { v[1].flags = 1; }},
        {"bzip2 method", wanted([](ZipEntry& e) { e.method = 12; })},
        {"CRC mismatch", wanted([](ZipEntry& e) { e.crc_override = crc(e.data) ^ 1; })},
        {"declared size one more", wanted([](ZipEntry& e) { e.uncompressed_override = std::uint32_t(e.data.size() + 1); })},
        {"declared size one less", wanted([](ZipEntry& e) { e.uncompressed_override = std::uint32_t(e.data.size() - 1); })},
        {"stored sizes differ", [](auto& v, auto&) { v[1].uncompressed_override = 3; }},
        {"local name differs", wanted([](ZipEntry& e) { e.local_name = "sing-box-1.14.4-linux-amd64/sing-bax"; })},
        {"local name longer", wanted([](ZipEntry& e) { e.local_name = e.name + "x"; })},
        {"local flags differ", wanted([](ZipEntry& e) { e.local_flags = 2; })},
        {"local method differs", wanted([](ZipEntry& e) { e.local_method = 0; })},
        {"local size differs", wanted([](ZipEntry& e) { e.local_uncompressed_override = 1; })},
        {"symbolic link mode", [](auto& v, auto&) { v[1].external_mode = 0120777; }},
        {"directory with data", [](auto& v, auto&) { v[1].name += "/"; }},
        {"directory mode with data", [](auto& v, auto&) { v[1].external_mode = 040755; }},
        {"duplicate", [](auto& v, auto&) { v.push_back(v.back()); }},
        {"file and directory differing by a slash",
         [](auto& v, auto&) { v.push_back(ZipEntry{.name = std::string(k_wanted) + "/", .method = 0}); }},
        {"parent segment", [](auto& v, auto&) { v[1].name = "../README"; }},
        {"backslash", [](auto& v, auto&) { v[1].name = "a\\README"; }},
        {"non-UTF-8 name", [](auto& v, auto&) { v[1].name = "\xc0\xaf"; }},
        {"wanted is a directory", wanted([](ZipEntry& e) { e.external_mode = 040755; e.data.clear(); })},
        {"wanted absent", [](auto& v, auto&) { v.pop_back(); }},
        {"garbage after the deflate stream",
         wanted([](ZipEntry& e) { Bytes s = raw_deflate(e.data); s.push_back(0); e.stored_override = s; })},
        {"truncated deflate stream",
         wanted([](ZipEntry& e) { Bytes s = raw_deflate(e.data); s.resize(s.size() / 2); e.stored_override = s; })},
        {"zip64 marker", option([](ZipOptions& o) { o.total_override = 0xFFFF; o.on_disk_override = 0xFFFF; })},
        {"counts disagree", option([](ZipOptions& o) { o.on_disk_override = 2; })},
        {"fewer entries than headers", option([](ZipOptions& o) { o.on_disk_override = 2; o.total_override = 2; })},
        {"other disk", option([](ZipOptions& o) { o.disk = 1; })},
        {"bytes between directory and end", option([](ZipOptions& o) { o.between_directory_and_end = Bytes(4, 0); })},
        {"byte after the comment", option([](ZipOptions& o) { o.comment = "c"; o.after_comment = Bytes{0}; })},
        {"comment longer than the search",
         option([](ZipOptions& o) { o.comment = std::string(65535, 'c'); o.after_comment = Bytes{'c'}; })},
        {"comment length too short", option([](ZipOptions& o) { o.comment = "cc"; o.comment_length_override = 1; })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh entries and default options for each case keep mutations from carrying over.
        auto entries = zip_entries();
        ZipOptions options;
        c.mutate(entries, options);
        auto got = extract_zip_entry(zip(entries, options), k_wanted);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), k_refused);
    }
}

TEST(Zip, RefusesDamagedFrames) {
    const Bytes good = zip(zip_entries());
    // With no entries, the archive is only the 22-byte end record.
    EXPECT_FALSE(extract_zip_entry(zip({}), k_wanted).has_value());  // no entries at all
    // Cutting the last byte shortens the end record, and dropping the first byte shifts every
    // recorded offset by one.
    EXPECT_FALSE(extract_zip_entry(Bytes(good.begin(), good.end() - 1), k_wanted).has_value());
    EXPECT_FALSE(extract_zip_entry(Bytes(good.begin() + 1, good.end()), k_wanted).has_value());
    // Twenty-one zero bytes are one short of an end record.
    EXPECT_FALSE(extract_zip_entry(Bytes(21, 0), k_wanted).has_value());
    // Every single-byte change in the central directory or end record either still reads the same
    // file or is refused; none may crash or read outside the bytes (the sanitizers watch).
    const std::size_t directory = good.size() - 22 - (46 * 3 + 28 + 34 + 36);
    for (std::size_t i = directory; i < good.size(); ++i) {
        Bytes changed = good;
        // XOR with 0xFF flips every bit, so each position surely changes.
        changed[i] ^= 0xFF;
        auto got = extract_zip_entry(changed, k_wanted);
        if (got) {
            EXPECT_EQ(*got, fake_elf(std::string(5000, 'z')));
        }
    }
}

}  // namespace
}  // namespace korvelant::runtime

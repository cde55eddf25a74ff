// The embedded files as the application's scheme serves them, and the configuration the shell runs on.

#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <array>

#include "korvelant/desktop/app/assets.hpp"
#include "korvelant/desktop/app/config_thread.hpp"

namespace korvelant::desktop {
namespace {

// Compresses at quality 5 into a buffer sized by the encoder's worst-case bound plus 16 bytes. The
// encoder reports the bytes it wrote through size, and the buffer is shrunk to that.
std::vector<std::uint8_t> compress(std::string_view text) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    std::size_t size = out.size();
    EXPECT_EQ(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()),
              BROTLI_TRUE);
    out.resize(size);
    return out;
}

// Two embedded Brotli streams go into a table. Each known path must decompress to its exact text
// with its content type, and every answer, a 404 included, carries the same content security
// policy.
TEST(Assets, ServesEachEmbeddedFileWithItsTypeAndThePolicyAndNothingElse) {
    const auto page_stream = compress("<!doctype html><title>korvelant</title>\n");
    const auto script_stream = compress("export {};\n");
    const std::array<PanelAsset, 2> entries{{{"/index.html", page_stream}, {"/assets/index-AbC_-123.js", script_stream}}};
    // Has the shape of a base64 SHA-256 digest, 43 characters and one '=' pad, and the policy must
    // embed it in script-src.
    const std::string digest = std::string(43, 'A') + "=";
    const ShellConfig config = generated_context(PanelAssetTable{.entries = entries, .script_digest = digest});

    const auto page = serve_asset(config, "/index.html");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.content_type, "text/html");
    EXPECT_EQ(page.body, "<!doctype html><title>korvelant</title>\n");
    const std::string with_digest =
        "default-src 'self'; script-src 'self' 'sha256-" + digest + "'" +
        "; style-src 'self'; img-src 'self' data:; font-src 'self'; connect-src korvelant-ipc: "
        "korvelant-ipc://localhost; object-src 'none'; base-uri 'none'; frame-src 'none'; form-action 'none'";
    EXPECT_EQ(page.content_security_policy, with_digest);

    const auto script = serve_asset(config, "/assets/index-AbC_-123.js");
    EXPECT_EQ(script.status, 200);
    EXPECT_EQ(script.content_type, "text/javascript");
    EXPECT_EQ(script.body, "export {};\n");

    // A path is found only if it matches an entry byte for byte. There is no directory index, no
    // case folding, no relative form and no normalization, so "/../index.html" is not found
    // either.
    for (const std::string_view path : {"/", "/index.htm", "index.html", "/../index.html", "/INDEX.HTML", ""}) {
        SCOPED_TRACE(path);
        const auto missing = serve_asset(config, path);
        EXPECT_EQ(missing.status, 404);
        EXPECT_TRUE(missing.body.empty());
        EXPECT_EQ(missing.content_security_policy, with_digest);
    }
}

// The 100,000 repeated letters compress well. The size limit is inclusive: exactly text.size()
// passes, and one byte less fails.
TEST(Assets, DecompressesWholeStreamsWithinTheirLimitOnly) {
    const std::string text(100'000, 'k');
    const auto stream = compress(text);
    EXPECT_EQ(decompress_brotli(stream), text);
    EXPECT_FALSE(decompress_brotli(stream, text.size() - 1)) << "one byte over the limit";
    EXPECT_TRUE(decompress_brotli(stream, text.size()));
    // A stream missing its last byte, or followed by an extra byte, is refused, so decompression
    // must consume the input exactly and reach the stream's end.
    auto cut = stream;
    cut.pop_back();
    EXPECT_FALSE(decompress_brotli(cut));
    auto longer = stream;
    longer.push_back(0);
    EXPECT_FALSE(decompress_brotli(longer));
    EXPECT_FALSE(decompress_brotli(std::vector<std::uint8_t>{0xff, 0xff, 0xff}));
}

TEST(Configuration, HoldsTheWindowTheIdentityAndAnOpaqueIcon) {
    const ShellConfig config = generated_context(panel_asset_table());
    EXPECT_EQ(config.product_name, "korvelant");
    EXPECT_EQ(config.version, (SemVer{0, 1, 3, "", ""}));
    EXPECT_EQ(config.identifier, "local.korvelant.desktop");
    ASSERT_EQ(config.windows.size(), 1U);
    const WindowConfig& window = config.windows.front();
    EXPECT_EQ(window.label, "main");
    EXPECT_EQ(window.url, "index.html");
    EXPECT_EQ(window.title, "korvelant");
    EXPECT_EQ(std::pair(window.inner_size.width, window.inner_size.height), std::pair(420.0, 620.0));
    EXPECT_EQ(std::pair(window.min_inner_size.width, window.min_inner_size.height), std::pair(360.0, 460.0));
    EXPECT_FALSE(window.visible);
    // The 4096 bytes, read as four-byte pixels, make 1024 pixels. The loop checks the last byte of
    // each pixel, index 3, 7 and so on, and each must be 255.
    ASSERT_EQ(config.window_icon.size(), 4096U);
    for (std::size_t i = 3; i < config.window_icon.size(); i += 4) ASSERT_EQ(config.window_icon[i], 255);
    const auto png = tray_icon_png();
    ASSERT_GT(png.size(), 8U);
    // A PNG file starts with one byte followed by the letters PNG, so bytes 1 to 3 identify the
    // format.
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(png.data()) + 1, 3), "PNG");
}

// The builder runs on its own thread. It reads that thread's stack size and name from inside, so
// the test sees what the thread was really given.
TEST(ConfigurationThread, BuildsOnAnEightMebibyteStackUnderAShortName) {
    std::size_t stack = 0;
    std::string name;
    const auto config = build_on_config_thread([&] {
        pthread_attr_t attributes;
        pthread_getattr_np(pthread_self(), &attributes);
        pthread_attr_getstacksize(&attributes, &stack);
        pthread_attr_destroy(&attributes);
        char buffer[16] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        name = buffer;
        return generated_context(panel_asset_table());
    });
    EXPECT_GE(stack, k_config_stack_size);
    EXPECT_EQ(name, k_config_thread_name);
    // Linux thread names hold at most 15 characters plus the terminator, hence the 16-byte buffer
    // above.
    EXPECT_LE(name.size(), 15U);
    EXPECT_EQ(config.windows.front().label, "main");
}

}  // namespace
}  // namespace korvelant::desktop

namespace korvelant::desktop {
namespace {

// The threadsafe style re-executes the test binary for each death check, so the child does not
// start from a forked process whose other threads are in an unknown state.
TEST(ConfigurationThreadDeathTest, EndsTheProcessWithItsLineAndStatus101) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A throw inside the builder ends the process with status 101 and prints the exception's text
    // after a fixed prefix.
    EXPECT_EXIT(build_on_config_thread([]() -> ShellConfig { throw std::runtime_error("out of words"); }),
                ::testing::ExitedWithCode(101), "the generated shell context failed during its creation: out of words");
    // A stack the system cannot give.
    EXPECT_EXIT(build_on_config_thread([] { return generated_context(panel_asset_table()); }, std::size_t{1} << 62), ::testing::ExitedWithCode(101),
                "unable to create thread with 8MiB stack: ");
}

}  // namespace
}  // namespace korvelant::desktop

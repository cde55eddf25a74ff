// The embedded files as the application's scheme serves them, and the stand-in configuration.

#include <gtest/gtest.h>

#include <brotli/encode.h>

#include "korvelant/desktop/app/assets.hpp"
#include "korvelant/desktop/app/config_thread.hpp"

namespace korvelant::desktop {
namespace {

constexpr std::string_view k_policy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; "
    "connect-src korvelant-ipc: korvelant-ipc://localhost; object-src 'none'; base-uri 'none'; frame-src 'none'; "
    "form-action 'none'";

std::vector<std::uint8_t> compress(std::string_view text) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    std::size_t size = out.size();
    EXPECT_EQ(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()),
              BROTLI_TRUE);
    out.resize(size);
    return out;
}

TEST(Assets, ServesEachEmbeddedFileWithItsTypeAndThePolicyAndNothingElse) {
    ShellConfig config = generated_context();
    config.assets.push_back({"/assets/index-AbC_-123.js", compress("export {};\n")});
    config.script_hash = "'sha256-" + std::string(43, 'A') + "='";

    const auto page = serve_asset(config, "/index.html");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.content_type, "text/html");
    EXPECT_NE(page.body.find("<h2 class=\"status-hero__title\">Verificando estado…</h2>"), std::string::npos);
    EXPECT_EQ(page.body.find("<script"), std::string::npos);
    const std::string with_digest =
        "default-src 'self'; script-src 'self' " + *config.script_hash +
        "; style-src 'self'; img-src 'self' data:; font-src 'self'; connect-src korvelant-ipc: "
        "korvelant-ipc://localhost; object-src 'none'; base-uri 'none'; frame-src 'none'; form-action 'none'";
    EXPECT_EQ(page.content_security_policy, with_digest);

    const auto script = serve_asset(config, "/assets/index-AbC_-123.js");
    EXPECT_EQ(script.status, 200);
    EXPECT_EQ(script.content_type, "text/javascript");
    EXPECT_EQ(script.body, "export {};\n");

    for (const std::string_view path : {"/", "/index.htm", "index.html", "/../index.html", "/INDEX.HTML", ""}) {
        SCOPED_TRACE(path);
        const auto missing = serve_asset(config, path);
        EXPECT_EQ(missing.status, 404);
        EXPECT_TRUE(missing.body.empty());
        EXPECT_EQ(missing.content_security_policy, with_digest);
    }
}

TEST(Assets, TheStandInConfigurationServesThePolicyAsWritten) {
    const ShellConfig config = generated_context();
    EXPECT_FALSE(config.script_hash);
    EXPECT_EQ(served_content_security_policy(config), k_policy);
}

TEST(Assets, DecompressesWholeStreamsWithinTheirLimitOnly) {
    const std::string text(100'000, 'k');
    const auto stream = compress(text);
    EXPECT_EQ(decompress_brotli(stream), text);
    EXPECT_FALSE(decompress_brotli(stream, text.size() - 1)) << "one byte over the limit";
    EXPECT_TRUE(decompress_brotli(stream, text.size()));
    auto cut = stream;
    cut.pop_back();
    EXPECT_FALSE(decompress_brotli(cut));
    auto longer = stream;
    longer.push_back(0);
    EXPECT_FALSE(decompress_brotli(longer));
    EXPECT_FALSE(decompress_brotli(std::vector<std::uint8_t>{0xff, 0xff, 0xff}));
}

TEST(Configuration, HoldsTheWindowTheIdentityAndAnOpaqueIcon) {
    const ShellConfig config = generated_context();
    EXPECT_EQ(config.product_name, "korvelant");
    EXPECT_EQ(config.version, "0.1.3");
    EXPECT_EQ(config.identifier, "local.korvelant.desktop");
    EXPECT_EQ(config.window.label, "main");
    EXPECT_EQ(config.window.start_path, "/index.html");
    EXPECT_EQ(config.window.title, "korvelant");
    EXPECT_EQ(std::pair(config.window.width, config.window.height), std::pair(420, 620));
    EXPECT_EQ(std::pair(config.window.min_width, config.window.min_height), std::pair(360, 460));
    EXPECT_FALSE(config.window.visible_at_start);
    ASSERT_EQ(config.window_icon_rgba.size(), 4096U);
    for (std::size_t i = 3; i < config.window_icon_rgba.size(); i += 4) ASSERT_EQ(config.window_icon_rgba[i], 255);
    const auto png = tray_icon_png();
    ASSERT_GT(png.size(), 8U);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(png.data()) + 1, 3), "PNG");
}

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
        return generated_context();
    });
    EXPECT_GE(stack, k_config_stack_size);
    EXPECT_EQ(name, k_config_thread_name);
    EXPECT_LE(name.size(), 15U);
    EXPECT_EQ(config.window.label, "main");
}

}  // namespace
}  // namespace korvelant::desktop

namespace korvelant::desktop {
namespace {

TEST(ConfigurationThreadDeathTest, EndsTheProcessWithItsLineAndStatus101) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(build_on_config_thread([]() -> ShellConfig { throw std::runtime_error("out of words"); }),
                ::testing::ExitedWithCode(101), "the generated shell context failed during its creation: out of words");
    // A stack the system cannot give.
    EXPECT_EXIT(build_on_config_thread(generated_context, std::size_t{1} << 62), ::testing::ExitedWithCode(101),
                "unable to create thread with 8MiB stack: ");
}

}  // namespace
}  // namespace korvelant::desktop

// The window shell's parts that need no display: how it ends on a broken invariant, where library
// log records go, and the tray's pixmap.

#include <gtest/gtest.h>
#include <glib.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <stdexcept>

#include "detail/tray.hpp"
#include "korvelant/desktop/config/shell_config.hpp"
#include "korvelant/desktop/shell/run.hpp"
#include "korvelant/desktop/startup/logging.hpp"
#include "korvelant/testing/fixtures.hpp"

namespace korvelant::desktop {
namespace {

TEST(ShellEndDeathTest, LibraryRecordsGoToOurLogAndAFatalOneEndsWithStatus101) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // The program's log goes to standard output; the death test reads standard error.
            ::dup2(2, 1);
            init_logging(LogSettings{.filter = *parse_log_filter("info"), .colours = false});
            install_library_log_bridge();
            g_log("korvelant-test", G_LOG_LEVEL_WARNING, "%s", "a warning");
            g_log("korvelant-test", G_LOG_LEVEL_DEBUG, "%s", "hidden at info");
            g_log("korvelant-test", G_LOG_LEVEL_ERROR, "%s", "broken");
        },
        ::testing::ExitedWithCode(101), " WARN korvelant-test: a warning\n[^\n]* ERROR korvelant-test: broken\n$");
}

TEST(ShellEndDeathTest, AnUncaughtExceptionEndsWithItsTextAndStatus101) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            install_terminate_handler();
            std::thread{[] { throw std::runtime_error("nobody caught me"); }}.join();
        },
        ::testing::ExitedWithCode(101), "uncaught exception: nobody caught me");
}

// The item's pixmap from pixbufs laid out as the image decoder may give them: with or without alpha,
// rows padded past their pixels. Bytes go A, R, G, B per pixel; alpha stays as it is (the pixbuf's
// colours are not premultiplied, and neither are the protocol's).
TEST(TrayPixmap, IsArgb32InNetworkOrderWithoutTheRowPadding) {
    struct Case {
        const char* name;
        bool alpha;
        int rowstride;
    };
    for (const Case c : {Case{"rgba, packed", true, 8}, Case{"rgba, padded rows", true, 16},
                         Case{"rgb, padded rows", false, 12}}) {
        SCOPED_TRACE(c.name);
        const int channels = c.alpha ? 4 : 3;
        // Two by two; every byte of the padding is 0xEE, which must not reach the pixmap.
        std::vector<guint8> data(static_cast<std::size_t>(c.rowstride) * 2, 0xEE);
        const std::array<std::array<guint8, 4>, 4> pixels{{{0x49, 0x45, 0xFF, 0xFF},
                                                           {0x01, 0x02, 0x03, 0x00},
                                                           {0x10, 0x20, 0x30, 0x80},
                                                           {0xA0, 0xB0, 0xC0, 0x7F}}};
        for (int i = 0; i < 4; ++i) {
            guint8* p = data.data() + (i / 2) * c.rowstride + (i % 2) * channels;
            std::copy_n(pixels[i].begin(), channels, p);
        }
        GdkPixbuf* pixbuf =
            gdk_pixbuf_new_from_data(data.data(), GDK_COLORSPACE_RGB, c.alpha, 8, 2, 2, c.rowstride, nullptr, nullptr);
        std::vector<std::uint8_t> expected;
        for (const auto& p : pixels) expected.insert(expected.end(), {c.alpha ? p[3] : guint8{0xFF}, p[0], p[1], p[2]});
        EXPECT_EQ(detail::argb32_network_order(pixbuf), expected);
        g_object_unref(pixbuf);
    }
}

}  // namespace
}  // namespace korvelant::desktop

/*
 * Hands out the tray image, embedded in the program as PNG bytes, as a read-only span.
 */
#include "korvelant/desktop/config/shell_config.hpp"

namespace korvelant::desktop {
namespace {
#include "tray_png.inc"
}  // namespace

std::span<const unsigned char> tray_icon_png() {
    return k_embedded_bytes;
}

}  // namespace korvelant::desktop

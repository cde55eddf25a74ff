#include "korvelant/desktop/config/shell_config.hpp"

#include "tray_icon_png.hpp"

namespace korvelant::desktop {

std::span<const std::uint8_t> tray_icon_png() noexcept { return {k_embedded_bytes, k_embedded_size}; }

}  // namespace korvelant::desktop

// The shell configuration of korvelant-desktop until the panel's build produces its asset table: the
// window, the policy and the permission table are final; the one embedded file is the panel's
// placeholder page, which shows "Verificando estado…" and carries no script.

#include <brotli/encode.h>

#include <array>

#include "korvelant/core/fatal.hpp"
#include "korvelant/desktop/config/shell_config.hpp"
#include "korvelant/desktop/startup/runtime_config.hpp"

namespace korvelant::desktop {

namespace {

constexpr std::string_view k_placeholder_page = R"(<!doctype html>
<html lang="pt-BR">
  <head>
    <meta charset="UTF-8" />
    <meta name="viewport" content="width=device-width, initial-scale=1.0" />
    <title>korvelant</title>
    <link rel="icon" href="data:," />
  </head>
  <body>
    <div id="app" class="app-root">
      <div class="panel-shell">
        <main class="panel-body">
          <section class="status-hero" aria-live="polite">
            <div class="status-hero__row">
              <span class="status-dot status-dot--pulse" data-tone="active" aria-hidden="true"></span>
              <h2 class="status-hero__title">Verificando estado…</h2>
            </div>
            <p class="status-hero__detail">Iniciando painel do korvelant.</p>
          </section>
        </main>
      </div>
    </div>
  </body>
</html>
)";

// The panel reaches the program through the web view's message handler, which the policy does not
// govern; connect-src names two sources of ours that are never registered, so the page can open no
// connection at all.
constexpr std::string_view k_content_security_policy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; "
    "connect-src korvelant-ipc: korvelant-ipc://localhost; object-src 'none'; base-uri 'none'; "
    "frame-src 'none'; form-action 'none'";

// The commands of the dispatcher, and set_automatic, which the table grants and the dispatcher
// declines.
constexpr std::array<std::string_view, 17> k_commands{
    "acknowledge_relaunch_notice",
    "cancel_pairing",
    "check_compatibility",
    "check_connection",
    "configure_discord",
    "frontend_ready",
    "get_diagnostics",
    "get_snapshot",
    "open_portal_url",
    "poll_pairing",
    "quit_app",
    "restore_direct_and_quit",
    "set_automatic",
    "set_start_at_login",
    "sign_out",
    "start_pairing",
    "status",
};

std::vector<std::uint8_t> brotli(std::string_view text) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()));
    std::size_t size = out.size();
    if (BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                              reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()) != BROTLI_TRUE) {
        core::fatal("the placeholder page could not be compressed");
    }
    out.resize(size);
    return out;
}

// The product colour, fully opaque.
std::vector<std::uint8_t> window_icon() {
    std::vector<std::uint8_t> rgba;
    rgba.reserve(k_window_icon_size * k_window_icon_size * 4);
    for (int i = 0; i < k_window_icon_size * k_window_icon_size; ++i) rgba.insert(rgba.end(), {73, 69, 255, 255});
    return rgba;
}

}  // namespace

ShellConfig generated_context() {
    ShellConfig config;
    config.product_name = k_product_name;
    config.version = k_app_version;
    config.identifier = k_application_id;
    config.window = WindowConfig{.label = std::string{k_main_window},
                                 .start_path = "/index.html",
                                 .title = "korvelant",
                                 .width = 420,
                                 .height = 620,
                                 .min_width = 360,
                                 .min_height = 460,
                                 .visible_at_start = false};
    config.content_security_policy = k_content_security_policy;
    config.assets.push_back(EmbeddedAsset{.key = "/index.html", .brotli = brotli(k_placeholder_page)});
    config.window_icon_rgba = window_icon();
    const CallGrant main_only{.local = true, .windows = {std::string{k_main_window}}};
    for (const auto name : k_commands) config.permissions.emplace(name, std::vector{main_only});
    config.permissions.emplace(k_listen_call, std::vector{main_only});
    config.permissions.emplace(k_unlisten_call, std::vector{main_only});
    return config;
}

}  // namespace korvelant::desktop

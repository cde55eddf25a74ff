#pragma once

// The shared runtime record that every panel command finds, and the publication of snapshots to the
// tray's status item and to the panel.

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "korvelant/runtime/controller/desktop_controller.hpp"
#include "korvelant/runtime/controller/shell_port.hpp"
#include "korvelant/runtime/controller/snapshot.hpp"

namespace korvelant::runtime {

inline constexpr std::string_view k_snapshot_event = "korvelant://snapshot";
inline constexpr std::string_view k_tray_text_prefix = "korvelant — ";

struct DesktopRuntimeState {
    explicit DesktopRuntimeState(std::shared_ptr<DesktopController> c) : controller(std::move(c)) {}

    const std::shared_ptr<DesktopController> controller;
    // The last snapshot sent to the panel; read and written only by `publish_snapshot`.
    std::mutex last_published_mutex;
    std::optional<DesktopSnapshot> last_published;
};

// The tray item's text for a status label: "korvelant — " and the label.
std::string tray_text(std::string_view status_label);

// Writes the tray's status text when it changed, then sends the snapshot to the panel as
// `korvelant://snapshot` when it differs from the last one sent. Never fails: a missing tray or a
// failed emission only means that this publication does not reach that target.
void publish_snapshot(DesktopRuntimeState& runtime, ShellPort& shell, const DesktopSnapshot& snapshot);

}  // namespace korvelant::runtime

#include "korvelant/runtime/controller/publication.hpp"

#include "korvelant/core/async.hpp"

namespace korvelant::runtime {

std::string tray_text(std::string_view status_label) {
    std::string text{k_tray_text_prefix};
    text += status_label;
    return text;
}

void publish_snapshot(DesktopRuntimeState& runtime, ShellPort& shell, const DesktopSnapshot& snapshot) {
    if (TrayStatusRecord* tray = shell.tray_status()) {
        std::string text = tray_text(snapshot.status_label);
        core::TrackedLock<std::unique_lock<std::mutex>> lock{tray->mutex};
        if (tray->text != text) {
            // Remembered whatever becomes of the request: a failed update is retried only when the
            // label changes again. The shell hands the text on without waiting, in order.
            tray->text = text;
            shell.set_tray_text(std::move(text));
        }
    }
    {
        core::TrackedLock<std::unique_lock<std::mutex>> lock{runtime.last_published_mutex};
        if (runtime.last_published == snapshot) return;
        runtime.last_published = snapshot;
    }
    // Never under the mutex; a failed emission still counts as sent.
    (void)shell.emit_event(k_snapshot_event, to_json(snapshot));
}

}  // namespace korvelant::runtime

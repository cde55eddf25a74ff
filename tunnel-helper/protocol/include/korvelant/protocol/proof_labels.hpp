#pragma once

// The two proof labels of the control channel's handshake, shared by both programs. Each is fed to
// the MAC followed by one zero byte, so a proof made for one side can never pass as the other's.

#include <string_view>

namespace korvelant::protocol {

inline constexpr std::string_view k_gui_proof_label = "korvelant control: gui proof";
inline constexpr std::string_view k_root_proof_label = "korvelant control: root proof";

namespace detail {
constexpr bool is_ascii_text(std::string_view text) {
    for (char c : text) {
        if (c < 0x20 || c > 0x7e) return false;
    }
    return true;
}
}  // namespace detail

static_assert(k_gui_proof_label.size() == 28, "the GUI proof label is 28 characters");
static_assert(k_root_proof_label.size() == 29, "the root proof label is 29 characters");
static_assert(detail::is_ascii_text(k_gui_proof_label) && detail::is_ascii_text(k_root_proof_label),
              "the proof labels are printable ASCII");

}  // namespace korvelant::protocol

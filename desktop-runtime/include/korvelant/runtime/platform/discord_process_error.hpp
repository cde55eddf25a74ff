#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvelant::runtime {

// The error of every fallible Discord operation of the platform adapter.
class DiscordProcessError {
public:
    enum class Kind : std::uint8_t {
        inspect,
        launcher_unavailable,
        identity_changed,
        signalling_unavailable,
        stop_timeout,
        stop_failed,
        start_failed,
    };

    static DiscordProcessError inspect(std::string text) { return {Kind::inspect, std::move(text)}; }
    static DiscordProcessError launcher_unavailable() {
        return {Kind::launcher_unavailable, "Discord launcher is unavailable."};
    }
    static DiscordProcessError identity_changed() { return {Kind::identity_changed, {}}; }
    static DiscordProcessError signalling_unavailable(std::string text) {
        return {Kind::signalling_unavailable, std::move(text)};
    }
    static DiscordProcessError stop_timeout() { return {Kind::stop_timeout, {}}; }
    static DiscordProcessError stop_failed(std::string text) { return {Kind::stop_failed, std::move(text)}; }
    static DiscordProcessError start_failed(std::string text) { return {Kind::start_failed, std::move(text)}; }

    Kind kind() const noexcept { return kind_; }
    // The variant's payload; empty for the variants that carry none.
    const std::string& detail() const noexcept { return detail_; }

    // The English text the controller shows and logs.
    std::string render() const;

    bool operator==(const DiscordProcessError&) const = default;

private:
    DiscordProcessError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
};

// The operating system's description of an error number followed by " (os error N)".
std::string system_error_text(int error_number);

}  // namespace korvelant::runtime

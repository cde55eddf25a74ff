#pragma once

#include <cstdint>
#include <string>

namespace korvelant::runtime {

// The error of every operation of the local store (the state file and the device credentials).
// It has no user-facing text: the controller drops it, and only its debugging form is ever written.
struct StoreError {
    enum class Kind : std::uint8_t {
        no_config_dir,              // the target path has no parent directory, or it is the root
        io,                         // the operating system refused a step
        json,                       // a record could not be encoded or decoded
        insecure_credentials_file,  // credentials.json failed its checks
    };

    Kind kind = Kind::io;
    int os_error = 0;    // io: the errno value, or 0 for a failure the system did not report
    std::string detail;  // io and json: the error's text

    static StoreError no_config_dir() { return {Kind::no_config_dir, 0, {}}; }
    static StoreError io(int os_error);
    static StoreError io(std::string text) { return {Kind::io, 0, std::move(text)}; }
    static StoreError json(std::string text) { return {Kind::json, 0, std::move(text)}; }
    static StoreError insecure_credentials_file() { return {Kind::insecure_credentials_file, 0, {}}; }

    // "NoConfigDir", "Io(<text>)", "Json(<text>)" or "InsecureCredentialsFile".
    std::string debug_string() const;

    bool operator==(const StoreError&) const = default;
};

}  // namespace korvelant::runtime

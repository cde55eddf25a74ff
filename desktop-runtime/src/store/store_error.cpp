/*
 * Builds StoreError values and renders them as short debug strings; an OS error number becomes its
 * generic message followed by the raw number.
 */
#include "korvelant/runtime/store/store_error.hpp"

#include <system_error>

namespace korvelant::runtime {

StoreError StoreError::io(int os_error) {
    return {Kind::io, os_error,
            std::generic_category().message(os_error) + " (os error " + std::to_string(os_error) + ")"};
}

std::string StoreError::debug_string() const {
    switch (kind) {
    case Kind::no_config_dir: return "NoConfigDir";
    case Kind::io: return "Io(" + detail + ")";
    case Kind::json: return "Json(" + detail + ")";
    case Kind::insecure_credentials_file: return "InsecureCredentialsFile";
    }
    // A kind value outside the listed cases falls back to the Io form.
    return "Io(" + detail + ")";
}

}  // namespace korvelant::runtime

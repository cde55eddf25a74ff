#pragma once

// What the application's URI scheme answers: an embedded file, decompressed, with its content type
// and the content security policy; 404 for any other path. The policy goes with every answer.

#include <string>
#include <string_view>

#include "korvelant/desktop/config/shell_config.hpp"

namespace korvelant::desktop {

struct AssetResponse {
    int status = 404;
    std::string content_type;
    std::string body;
    std::string content_security_policy;
};

AssetResponse serve_asset(const ShellConfig& config, std::string_view path);

// By the key's extension; `text/javascript` for the panel's module.
std::string_view content_type_for(std::string_view key);

}  // namespace korvelant::desktop

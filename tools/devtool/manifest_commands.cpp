#include "commands.hpp"

namespace korvelant::devtool {

int manifest_command(Args) { return usage("manifest raw|show"); }

}  // namespace korvelant::devtool

// The CLI settings summary and the two setting edits.
#pragma once

#include <string>

#include "core/command_result.h"

namespace desk {

CommandResult read_config_summary();
CommandResult update_permissions(const std::string& mode);
CommandResult update_browser_enabled(bool enabled);

}  // namespace desk

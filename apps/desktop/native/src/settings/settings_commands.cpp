#include "settings/settings_commands.h"

namespace desk {

CommandResult read_config_summary() { return not_implemented(); }
CommandResult update_permissions(const std::string&) { return not_implemented(); }
CommandResult update_browser_enabled(bool) { return not_implemented(); }

}  // namespace desk

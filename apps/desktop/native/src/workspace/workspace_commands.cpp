#include "workspace/workspace_commands.h"

namespace desk {

CommandResult get_workspace_cwd() { return not_implemented(); }
CommandResult set_workspace_cwd(const std::string&) { return not_implemented(); }
CommandResult list_workspace_files(std::optional<std::uint32_t>) { return not_implemented(); }

}  // namespace desk

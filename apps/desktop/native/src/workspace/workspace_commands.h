// The remembered workspace directory and its bounded file listing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/command_result.h"

namespace desk {

CommandResult get_workspace_cwd();
CommandResult set_workspace_cwd(const std::string& cwd);
// depth: nothing means 2.
CommandResult list_workspace_files(std::optional<std::uint32_t> depth);

}  // namespace desk

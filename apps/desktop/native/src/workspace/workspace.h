// The workspace directory and its listing, for the commands of other
// subsystems (the terminal, Ghostty and the assistant).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace desk {

// The directory saved in workspace.json, else the user's home directory.
[[nodiscard]] std::filesystem::path get_workspace_cwd_inner();

// Relative paths under the workspace directory, to the given depth.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> list_workspace_entries(
    std::uint32_t depth);

}  // namespace desk

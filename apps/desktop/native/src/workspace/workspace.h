// The workspace directory and its listing, for the commands of other
// subsystems (the terminal, Ghostty and the assistant).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"

namespace desk {

// How deep a listing goes when the caller does not say.
inline constexpr std::uint32_t kDefaultListingDepth = 2;

// The directory saved in workspace.json, else the user's home directory, else
// the empty path.
[[nodiscard]] std::filesystem::path get_workspace_cwd_inner();

// Paths relative to the workspace directory, in pre-order, depth + 1 levels
// deep. Any directory that cannot be opened fails the whole listing with the
// operating system's error text.
[[nodiscard]] Result<std::vector<std::string>> list_workspace_entries(
    std::uint32_t depth);

// The same listing under an explicit root.
[[nodiscard]] Result<std::vector<std::string>> list_directory_entries(
    const std::filesystem::path& root, std::uint32_t depth);

// Where the workspace directory is remembered.
[[nodiscard]] std::filesystem::path workspace_document_path();

}  // namespace desk

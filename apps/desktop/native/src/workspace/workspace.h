// The workspace directory and its listing, for the commands of other
// subsystems (the terminal, Ghostty and the assistant).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace desk {

// How deep a listing goes when the caller does not say.
inline constexpr std::uint32_t kDefaultListingDepth = 2;

// The directory saved in workspace.json, else the user's home directory, else
// the empty path.
[[nodiscard]] std::filesystem::path get_workspace_cwd_inner();

// The most paths one listing holds. A real workspace listed three levels deep
// stays far below it; a cloned repository of links or of generated folders
// could otherwise fill the desk's memory and every request that carries it.
inline constexpr std::size_t kMaxListedEntries = 10000;

// Says that a listing, or a text made of one, stops before its end.
inline constexpr std::string_view kListingCutText = "…（列表已截断，其余未列出）";

struct WorkspaceListing {
  std::vector<std::string> paths;
  bool cut = false;  // the walk stopped at kMaxListedEntries
};

// Paths relative to the workspace directory, in pre-order, depth + 1 levels
// deep, at most kMaxListedEntries of them. A directory is walked once,
// however many links lead to it. Any directory that cannot be opened fails
// the whole listing with the operating system's error text.
[[nodiscard]] Result<WorkspaceListing> list_workspace_entries(std::uint32_t depth);

// The same listing under an explicit root, with a bound of the caller's.
[[nodiscard]] Result<WorkspaceListing> list_directory_entries(
    const std::filesystem::path& root, std::uint32_t depth,
    std::size_t max_entries = kMaxListedEntries);

// Where the workspace directory is remembered.
[[nodiscard]] std::filesystem::path workspace_document_path();

}  // namespace desk

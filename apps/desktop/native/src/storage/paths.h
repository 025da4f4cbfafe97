// Where the CLI keeps its configuration, where the desk keeps its own data,
// and where packaged resources are found.
#pragma once

#include <filesystem>
#include <optional>

namespace desk {

// The CLI's configuration directory: $TORVIN_CONFIG_DIR unchanged when set
// (and valid UTF-8), else the home directory joined with ".torvin".
[[nodiscard]] std::filesystem::path torvin_home();

// The desk's data directory: the per-user data directory (or "." when there
// is none) joined with "Torvin Desk". Computing it creates nothing.
[[nodiscard]] std::filesystem::path desk_support_dir();

// The first existing candidate among: next to the executable, in "resources"
// next to the executable, in `resource_dir` (the application's resource
// directory, when it has one).
[[nodiscard]] std::optional<std::filesystem::path> resolve_resource_path(
    const std::optional<std::filesystem::path>& resource_dir, const std::filesystem::path& relative);

// Whether `path` names something once its symbolic links are followed: a
// dangling link counts as missing.
[[nodiscard]] bool exists_following_links(const std::filesystem::path& path);

}  // namespace desk

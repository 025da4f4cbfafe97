// Where the CLI keeps its configuration, where the desk keeps its own data,
// and where packaged resources are found.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace desk {

// The CLI's configuration directory: $TORVIN_CONFIG_DIR unchanged when set
// (and valid UTF-8), else the home directory joined with ".torvin".
[[nodiscard]] std::filesystem::path torvin_home();

// The desk's data directory: the per-user data directory joined with
// "Torvin Desk". Computing it creates nothing. Both programs refuse to start
// without a home (missing_home_text); should it be called all the same, it
// is "./Torvin Desk".
[[nodiscard]] std::filesystem::path desk_support_dir();

// Why the desk cannot run here, or nothing when it can: without a home
// directory (no HOME and no entry for the user in the user database) the
// data directory, keys included, and the CLI's configuration directory
// would be folders under whatever directory the desk was started from.
// XDG_DATA_HOME and TORVIN_CONFIG_DIR, when both set, stand in for a home.
[[nodiscard]] std::optional<std::string> missing_home_text();

// The first existing candidate among: next to the executable, in "resources"
// next to the executable, in `resource_dir` (the application's resource
// directory, when it has one).
[[nodiscard]] std::optional<std::filesystem::path> resolve_resource_path(
    const std::optional<std::filesystem::path>& resource_dir, const std::filesystem::path& relative);

// Whether `path` names something once its symbolic links are followed: a
// dangling link counts as missing.
[[nodiscard]] bool exists_following_links(const std::filesystem::path& path);

}  // namespace desk

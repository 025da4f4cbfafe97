// Where things are on this platform. Everything that differs between the
// Linux and macOS builds about directories lives behind these functions.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace desk {

// The user's home directory: $HOME when it is an absolute path, else the
// home directory recorded for the current user in the user database.
[[nodiscard]] std::optional<std::filesystem::path> home_dir();

// The per-user data directory: $XDG_DATA_HOME when absolute, else
// $HOME/.local/share (macOS: ~/Library/Application Support).
[[nodiscard]] std::optional<std::filesystem::path> user_data_dir();

// Path of the running executable, when the system can tell.
[[nodiscard]] std::optional<std::filesystem::path> executable_path();

// The application's resource directory: the build's resource directory
// setting taken relative to the executable's directory.
[[nodiscard]] std::optional<std::filesystem::path> app_resource_dir();

// The platform tag fixed at build time ("linux-x64", "linux-arm64", "darwin-arm64").
[[nodiscard]] const char* platform_tag();

// A copy of Ghostty in the system's applications folder (macOS builds only).
[[nodiscard]] std::optional<std::filesystem::path> applications_folder_ghostty();

// An environment variable whose value is valid UTF-8; anything else counts as unset.
[[nodiscard]] std::optional<std::string> env_text(const char* name);

// A build setting that an environment variable of the run overrides, even
// with an empty value. An empty result means the setting is off.
[[nodiscard]] std::optional<std::string> overridable_setting(const char* env_name,
                                                             const char* built_in);

}  // namespace desk

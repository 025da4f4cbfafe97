// Opening the CLI in a Ghostty window of its own, which the desk neither
// tracks nor stops.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desk {

class AppHandle;

inline constexpr std::string_view kGhosttyLaunchMode = "Ghostty 窗口";
inline constexpr std::string_view kNoGhosttyText = "未检测到 Ghostty";

// The Ghostty program: the desk's own copy among its resources, then the
// PATH, then the system's applications folder (macOS builds only).
[[nodiscard]] std::optional<std::filesystem::path> find_ghostty_program(const AppHandle& app);

// The same lookup as text for the page, invalid UTF-8 replaced by U+FFFD.
[[nodiscard]] std::optional<std::string> find_ghostty_path(const AppHandle& app);

// The text as one single-quoted word for a POSIX shell.
[[nodiscard]] std::string shell_quote(std::string_view text);

// The login-shell script run inside Ghostty: change to `dir`, mark the
// session as the desk's, run the CLI (through `node` when one is given).
[[nodiscard]] std::string ghostty_script(std::string_view dir, const std::optional<std::string>& node,
                                         std::string_view cli);

// Ghostty's arguments after the program name.
[[nodiscard]] std::vector<std::string> ghostty_arguments(std::string script);

}  // namespace desk

// Installing the CLI for a desk that finds none: npm installs the registry's
// latest `torvin` into the desk's own data directory, where the lookup of the
// active CLI finds it right after the packaged resources.
//
// npm works in a temporary folder inside the data directory, and the folder
// is renamed into place only once it holds the CLI's script, so a cancelled,
// failed or killed install never leaves a half copy that the lookup would
// take. npm's output reaches the page as it comes, as the event
// `torvin-install-output` ({stream, data}, like the terminal's).
#pragma once

#include <filesystem>
#include <string_view>

#include "core/command_result.h"

namespace desk {

class AppHandle;

inline constexpr std::string_view kInstallOutputEvent = "torvin-install-output";

// The npm prefix of the desk's own copy: <data dir>/torvin-cli.
[[nodiscard]] std::filesystem::path desk_cli_prefix();
// The CLI's script inside it (it may not exist).
[[nodiscard]] std::filesystem::path desk_cli_script(const std::filesystem::path& prefix);

// Runs npm to completion; the result is the installed script's path. One
// install at a time: a second one while the first runs is refused.
[[nodiscard]] CommandResult install_torvin_cli(AppHandle& app);

// Ends a running install (npm and everything it started); the install then
// fails with "已取消安装". Nothing when no install runs.
[[nodiscard]] CommandResult cancel_torvin_install();

// The desk is quitting: npm must not outlive it.
void end_cli_install_at_quit();

}  // namespace desk

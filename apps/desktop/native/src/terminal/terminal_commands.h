// The embedded CLI session and the launch of the CLI in Ghostty.
#pragma once

#include <optional>
#include <string>

#include "host/command_result.h"

namespace desk {

class AppHandle;
class TerminalState;

CommandResult spawn_torvin_terminal(AppHandle& app, TerminalState& state,
                                    const std::optional<std::string>& cwd);
CommandResult write_torvin_terminal(TerminalState& state, const std::string& data);
CommandResult stop_torvin_terminal(TerminalState& state);
CommandResult get_ghostty_info(const AppHandle& app);
CommandResult spawn_torvin_ghostty(const AppHandle& app, const std::optional<std::string>& cwd);

}  // namespace desk

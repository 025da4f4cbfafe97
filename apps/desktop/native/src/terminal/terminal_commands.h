// The embedded CLI session and the launch of the CLI in Ghostty.
#pragma once

#include <optional>
#include <string>

#include "core/command_result.h"
#include "terminal/terminal_session.h"

namespace desk {

class AppHandle;
class TerminalState;

CommandResult spawn_torvin_terminal(AppHandle& app, TerminalState& state,
                                    const std::optional<std::string>& cwd,
                                    const SessionOptions& options = {});
CommandResult write_torvin_terminal(TerminalState& state, const std::string& data);
CommandResult stop_torvin_terminal(TerminalState& state);
CommandResult resize_torvin_terminal(TerminalState& state, WindowSize size);
// The user's remembered choice between pipes and a pseudo-terminal.
CommandResult get_terminal_mode();
CommandResult set_terminal_mode(TerminalMode mode);
CommandResult get_ghostty_info(const AppHandle& app);
CommandResult spawn_torvin_ghostty(const AppHandle& app, const std::optional<std::string>& cwd);

}  // namespace desk

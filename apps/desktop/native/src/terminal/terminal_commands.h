// The embedded CLI session and the launch of the CLI in Ghostty.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/command_result.h"
#include "terminal/terminal_session.h"

namespace desk {

class AppHandle;
class TerminalState;

CommandResult spawn_torvin_terminal(AppHandle& app, TerminalState& state,
                                    const std::optional<std::string>& cwd,
                                    const SessionOptions& options = {});
// `tab` is the page's name of the session's tab (kMainTab for a caller that
// names none), checked by the caller.
CommandResult write_torvin_terminal(TerminalState& state, const std::string& data,
                                    std::string_view tab = kMainTab);
CommandResult stop_torvin_terminal(TerminalState& state, std::string_view tab = kMainTab);
CommandResult resize_torvin_terminal(TerminalState& state, WindowSize size,
                                     std::string_view tab = kMainTab);
// The tab on screen (nothing: another view is), so that a tab the user looks
// at asks for no attention.
CommandResult set_shown_terminal_tab(TerminalState& state, std::optional<std::string> tab);
// The user's remembered choice between pipes and a pseudo-terminal.
CommandResult get_terminal_mode();
CommandResult set_terminal_mode(TerminalMode mode);
// Whether a tab that needs the user sends a desktop notification (on unless
// turned off), remembered beside the mode.
CommandResult get_terminal_notifications(TerminalState& state);
CommandResult set_terminal_notifications(TerminalState& state, bool enabled);
CommandResult get_ghostty_info(const AppHandle& app);
CommandResult spawn_torvin_ghostty(const AppHandle& app, const std::optional<std::string>& cwd);

}  // namespace desk

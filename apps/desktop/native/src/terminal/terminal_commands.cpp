#include "terminal/terminal_commands.h"

namespace desk {

CommandResult spawn_torvin_terminal(AppHandle&, TerminalState&, const std::optional<std::string>&) {
  return not_implemented();
}
CommandResult write_torvin_terminal(TerminalState&, const std::string&) { return not_implemented(); }
CommandResult stop_torvin_terminal(TerminalState&) { return not_implemented(); }
CommandResult get_ghostty_info(const AppHandle&) { return not_implemented(); }
CommandResult spawn_torvin_ghostty(const AppHandle&, const std::optional<std::string>&) {
  return not_implemented();
}

}  // namespace desk

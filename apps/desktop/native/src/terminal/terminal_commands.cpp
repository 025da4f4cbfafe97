/*
 * Turns the page's terminal requests into calls on the session, settings and Ghostty code, and
 * their outcomes into command results: JSON null for a plain success, a value for a query, an
 * error otherwise. Live sessions and the attention state are reached through TerminalState, while
 * the mode and the notification choice are kept in the terminal document.
 */
#include "terminal/terminal_commands.h"

#include "cli/launch.h"
#include "platform/process.h"
#include "storage/json_document.h"
#include "storage/paths.h"
#include "terminal/attention.h"
#include "terminal/ghostty.h"
#include "terminal/terminal_settings.h"
#include "terminal/terminal_session.h"
#include "workspace/workspace.h"

namespace desk {
namespace {

// Either kind of failure: a session's (a text) or a document's (an Error).
template <typename E>
CommandResult as_command_result(const std::expected<void, E>& outcome) {
  DESK_TRY(outcome);
  return nullptr;
}

}  // namespace

CommandResult spawn_torvin_terminal(AppHandle& app, TerminalState& state,
                                    const std::optional<std::string>& cwd,
                                    const SessionOptions& options) {
  // start_session stops whatever the tab already runs before it starts anew, so a failed start
  // leaves the tab without its old session.
  return as_command_result(start_session(app, state, cwd, options, start_detached_thread));
}

CommandResult write_torvin_terminal(TerminalState& state, const std::string& data,
                                    std::string_view tab) {
  // Success means the data was accepted whole; part of it may still wait in the queue for the
  // program to read.
  return as_command_result(write_session(state, data, tab));
}

CommandResult stop_torvin_terminal(TerminalState& state, std::string_view tab) {
  // Stopping a tab that has no session succeeds, whereas writing to one or resizing it is an
  // error.
  return as_command_result(stop_session(state, tab));
}

CommandResult resize_torvin_terminal(TerminalState& state, WindowSize size, std::string_view tab) {
  return as_command_result(resize_session(state, size, tab));
}

CommandResult set_shown_terminal_tab(TerminalState& state, std::optional<std::string> tab) {
  state.attention().show_tab(std::move(tab));
  return nullptr;
}

CommandResult get_terminal_mode() {
  // A missing or damaged document, or a mode this desk does not know, is the
  // default: plain pipes.
  TerminalMode mode = TerminalMode::Pipes;
  // Kept in a named variable because the iterator and the string reference below point into it.
  const json document = read_terminal_document();
  if (auto stored = document.find("mode"); stored != document.end() && stored->is_string()) {
    mode = parse_terminal_mode(stored->get_ref<const std::string&>()).value_or(mode);
  }
  return nlohmann::ordered_json(terminal_mode_name(mode));
}

CommandResult set_terminal_mode(TerminalMode mode) {
  return as_command_result(write_terminal_member("mode", terminal_mode_name(mode)));
}

CommandResult get_terminal_notifications(TerminalState& state) {
  return nlohmann::ordered_json(notifications_enabled(state));
}

CommandResult set_terminal_notifications(TerminalState& state, bool enabled) {
  // Stored first: if the write fails, the function returns here and the setting in memory stays as
  // it was.
  DESK_TRY(write_terminal_member("notifications", enabled));
  state.attention().set_notifications(enabled);
  return nullptr;
}

CommandResult get_ghostty_info(const AppHandle& app) {
  const std::optional<std::string> path = find_ghostty_path(app);
  nlohmann::ordered_json info;
  info["available"] = path.has_value();
  info["path"] = path ? nlohmann::ordered_json(*path) : nlohmann::ordered_json(nullptr);
  info["launchMode"] = kGhosttyLaunchMode;
  return info;
}

CommandResult spawn_torvin_ghostty(const AppHandle& app, const std::optional<std::string>& cwd) {
  const auto ghostty = find_ghostty_program(app);
  if (!ghostty) return std::unexpected(std::string(kNoGhosttyText));
  const std::filesystem::path cli = resolve_torvin_bin(app);
  const std::string dir = cwd ? *cwd : path_text(get_workspace_cwd_inner());
  // Only a script needs node in front of it; otherwise the CLI is run directly.
  const std::optional<std::string> node =
      is_js_script(cli) ? std::optional(path_text(resolve_node_bin(app))) : std::nullopt;

  ProcessSpec launch;
  launch.program = ghostty->string();
  // The directory is entered by the script's own cd, not set on the launch, so a bad one fails
  // inside the window and is not reported here.
  launch.args = ghostty_arguments(ghostty_script(dir, node, path_text(cli)));
  // Released at once: a background reaper collects it when its window closes.
  return as_command_result(spawn_detached(launch));
}

}  // namespace desk

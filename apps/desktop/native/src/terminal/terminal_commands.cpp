#include "terminal/terminal_commands.h"

#include "cli/launch.h"
#include "platform/process.h"
#include "terminal/ghostty.h"
#include "terminal/terminal_session.h"
#include "workspace/workspace.h"

namespace desk {
namespace {

CommandResult as_command_result(const std::expected<void, std::string>& outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  return nullptr;
}

}  // namespace

CommandResult spawn_torvin_terminal(AppHandle& app, TerminalState& state,
                                    const std::optional<std::string>& cwd) {
  return as_command_result(start_session(app, state, cwd, start_detached_thread));
}

CommandResult write_torvin_terminal(TerminalState& state, const std::string& data) {
  return as_command_result(write_session(state, data));
}

CommandResult stop_torvin_terminal(TerminalState& state) {
  return as_command_result(stop_session(state));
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
  const std::optional<std::string> node =
      is_js_script(cli) ? std::optional(path_text(resolve_node_bin(app))) : std::nullopt;

  ProcessSpec launch;
  launch.program = ghostty->string();
  launch.args = ghostty_arguments(ghostty_script(dir, node, path_text(cli)));
  // Released at once: a background reaper collects it when its window closes.
  return as_command_result(spawn_detached(launch));
}

}  // namespace desk

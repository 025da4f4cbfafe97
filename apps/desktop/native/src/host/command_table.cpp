#include "host/command_table.h"

#include <array>

#include "assistant/assistant_commands.h"
#include "cli/cli_commands.h"
#include "host/arguments.h"
#include "settings/settings_commands.h"
#include "terminal/terminal_commands.h"
#include "terminal/terminal_session.h"
#include "update/update_commands.h"
#include "workspace/workspace_commands.h"

namespace desk {
namespace {

using nlohmann::json;

// A terminal's width or height, as a window size can hold it.
constexpr std::uint64_t kMaxCells = 0xFFFF;

args::Decoded<TerminalMode> decode_mode(const std::optional<std::string>& name,
                                        std::string_view command) {
  if (!name) return TerminalMode::Pipes;
  if (auto mode = parse_terminal_mode(*name)) return *mode;
  return std::unexpected(args::invalid_argument(command, "mode", "expected \"pipes\" or \"pty\""));
}

args::Decoded<WindowSize> decode_size(const json& a, std::string_view command, WindowSize size) {
  auto cols = args::optional_whole_number(a, command, "cols", 1, kMaxCells);
  if (!cols) return std::unexpected(cols.error());
  auto rows = args::optional_whole_number(a, command, "rows", 1, kMaxCells);
  if (!rows) return std::unexpected(rows.error());
  if (*cols) size.cols = static_cast<std::uint16_t>(**cols);
  if (*rows) size.rows = static_cast<std::uint16_t>(**rows);
  return size;
}

CommandResult spawn_terminal(CommandContext& c, const json& a) {
  constexpr std::string_view kName = "spawn_torvin_terminal";
  auto cwd = args::optional_string(a, kName, "cwd");
  if (!cwd) return std::unexpected(cwd.error());
  auto session = args::optional_whole_number(a, kName, "session", 1, kMaxSessionId);
  if (!session) return std::unexpected(session.error());
  auto mode_name = args::optional_string(a, kName, "mode");
  if (!mode_name) return std::unexpected(mode_name.error());
  auto mode = decode_mode(*mode_name, kName);
  if (!mode) return std::unexpected(mode.error());
  auto size = decode_size(a, kName, WindowSize{});
  if (!size) return std::unexpected(size.error());
  return spawn_torvin_terminal(c.app, c.terminal, *cwd, SessionOptions{*session, *mode, *size});
}

CommandResult resize_terminal(CommandContext& c, const json& a) {
  constexpr std::string_view kName = "resize_torvin_terminal";
  auto cols = args::required_whole_number(a, kName, "cols", 1, kMaxCells);
  if (!cols) return std::unexpected(cols.error());
  auto rows = args::required_whole_number(a, kName, "rows", 1, kMaxCells);
  if (!rows) return std::unexpected(rows.error());
  return resize_torvin_terminal(
      c.terminal, WindowSize{static_cast<std::uint16_t>(*cols), static_cast<std::uint16_t>(*rows)});
}

// Each entry's body decodes its arguments in the table's order, then runs
// the owner. A decoding failure stops the request before the body runs.
constexpr std::array<CommandEntry, 23> kCommands{{
    {"get_torvin_info", CommandThread::Read,
     [](CommandContext& c, const json&) { return get_torvin_info(c.app); }},
    {"run_torvin_doctor", CommandThread::Command,
     [](CommandContext& c, const json&) { return run_torvin_doctor(c.app); }},
    {"run_torvin_repair", CommandThread::Command,
     [](CommandContext& c, const json&) { return run_torvin_repair(c.app); }},
    {"run_torvin_update", CommandThread::Command,
     [](CommandContext& c, const json&) { return run_torvin_update(c.app); }},
    {"check_desk_update", CommandThread::Read,
     [](CommandContext&, const json&) { return check_desk_update(); }},
    {"read_config_summary", CommandThread::Read,
     [](CommandContext&, const json&) { return read_config_summary(); }},
    {"update_permissions", CommandThread::Command,
     [](CommandContext&, const json& a) -> CommandResult {
       auto mode = args::required_string(a, "update_permissions", "mode");
       if (!mode) return std::unexpected(mode.error());
       return update_permissions(*mode);
     }},
    {"update_browser_enabled", CommandThread::Command,
     [](CommandContext&, const json& a) -> CommandResult {
       auto enabled = args::required_bool(a, "update_browser_enabled", "enabled");
       if (!enabled) return std::unexpected(enabled.error());
       return update_browser_enabled(*enabled);
     }},
    {"spawn_torvin_terminal", CommandThread::Command, spawn_terminal},
    {"write_torvin_terminal", CommandThread::Command,
     [](CommandContext& c, const json& a) -> CommandResult {
       auto data = args::required_string(a, "write_torvin_terminal", "data");
       if (!data) return std::unexpected(data.error());
       return write_torvin_terminal(c.terminal, *data);
     }},
    {"stop_torvin_terminal", CommandThread::Command,
     [](CommandContext& c, const json&) { return stop_torvin_terminal(c.terminal); }},
    {"get_ghostty_info", CommandThread::Read,
     [](CommandContext& c, const json&) { return get_ghostty_info(c.app); }},
    {"spawn_torvin_ghostty", CommandThread::Command,
     [](CommandContext& c, const json& a) -> CommandResult {
       auto cwd = args::optional_string(a, "spawn_torvin_ghostty", "cwd");
       if (!cwd) return std::unexpected(cwd.error());
       return spawn_torvin_ghostty(c.app, *cwd);
     }},
    {"get_assistant_profiles", CommandThread::Read,
     [](CommandContext&, const json&) { return get_assistant_profiles(); }},
    {"save_assistant_profile", CommandThread::Command,
     [](CommandContext&, const json& a) -> CommandResult {
       auto profile = args::required_object(a, "save_assistant_profile", "profile");
       if (!profile) return std::unexpected(profile.error());
       return save_assistant_profile(*profile);
     }},
    {"assistant_chat", CommandThread::Worker,
     [](CommandContext&, const json& a) -> CommandResult {
       auto message = args::required_string(a, "assistant_chat", "message");
       if (!message) return std::unexpected(message.error());
       auto mode = args::required_string(a, "assistant_chat", "mode");
       if (!mode) return std::unexpected(mode.error());
       return assistant_chat(*message, *mode);
     }},
    {"list_workspace_files", CommandThread::Read,
     [](CommandContext&, const json& a) -> CommandResult {
       auto depth = args::optional_u32(a, "list_workspace_files", "depth");
       if (!depth) return std::unexpected(depth.error());
       return list_workspace_files(*depth);
     }},
    {"get_workspace_cwd", CommandThread::Read,
     [](CommandContext&, const json&) { return get_workspace_cwd(); }},
    {"set_workspace_cwd", CommandThread::Command,
     [](CommandContext&, const json& a) -> CommandResult {
       auto cwd = args::required_string(a, "set_workspace_cwd", "cwd");
       if (!cwd) return std::unexpected(cwd.error());
       return set_workspace_cwd(*cwd);
     }},
    // Beyond the 19: the terminal's window size and its remembered mode.
    {"resize_torvin_terminal", CommandThread::Command, resize_terminal},
    {"get_terminal_mode", CommandThread::Read,
     [](CommandContext&, const json&) { return get_terminal_mode(); }},
    {"set_terminal_mode", CommandThread::Command,
     [](CommandContext&, const json& a) -> CommandResult {
       auto name = args::required_string(a, "set_terminal_mode", "mode");
       if (!name) return std::unexpected(name.error());
       auto mode = decode_mode(*name, "set_terminal_mode");
       if (!mode) return std::unexpected(mode.error());
       return set_terminal_mode(*mode);
     }},
    // The start load's CLI status: the version the active CLI printed last
    // time when its files are unchanged, so that the first paint does not
    // wait for Node.js; the page asks get_torvin_info afterwards.
    {"get_remembered_torvin_info", CommandThread::Read,
     [](CommandContext& c, const json&) { return get_remembered_torvin_info(c.app); }},
}};

}  // namespace

std::span<const CommandEntry> command_table() { return kCommands; }

const CommandEntry* find_command(std::string_view name) { return find_command(kCommands, name); }

const CommandEntry* find_command(std::span<const CommandEntry> table, std::string_view name) {
  for (const auto& entry : table) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

std::string unknown_command_text(std::string_view name) {
  return "unknown command `" + std::string(name) + "`";
}

CommandResult invoke_command(CommandContext& context, std::string_view name, const json& args) {
  const CommandEntry* entry = find_command(name);
  if (entry == nullptr) return std::unexpected(unknown_command_text(name));
  return invoke_entry(context, *entry, args);
}

CommandResult invoke_entry(CommandContext& context, const CommandEntry& entry, const json& args) {
  const std::string_view name = entry.name;
  // An argument object is the only form the bridge carries; absent means empty.
  if (!args.is_null() && !args.is_object()) {
    return std::unexpected("invalid arguments for command `" + std::string(name) +
                           "`: expected a JSON object");
  }
  try {
    return entry.run(context, args);
  } catch (const std::exception& e) {
    // A library exception must not cross the bridge; report it as the failure.
    return std::unexpected(std::string(name) + " failed: " + e.what());
  } catch (...) {
    return std::unexpected(std::string(name) + " failed");
  }
}

}  // namespace desk

#include "host/command_table.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "accessibility/accessibility_commands.h"
#include "assistant/assistant_commands.h"
#include "cli/cli_commands.h"
#include "cli/cli_install.h"
#include "core/error.h"
#include "host/arguments.h"
#include "settings/settings_commands.h"
#include "tasks/task_commands.h"
#include "terminal/terminal_commands.h"
#include "terminal/terminal_session.h"
#include "update/update_commands.h"
#include "workspace/workspace_commands.h"

namespace desk {
namespace {

using nlohmann::json;

// A terminal's width or height, as a window size can hold it.
constexpr std::uint64_t kMaxCells = 0xFFFF;
constexpr WindowSize kDefaultSize{};

// One of a few names, each standing for a value (`parse` gives it, or
// nothing); `names` is how the rejection lists them.
template <args::Key K, typename T, auto Parse, args::Key Names>
struct Choice {
  static constexpr std::string_view key = K.view();
  using value_type = T;
  static args::Decoded<T> from(const json& value, std::string_view command) {
    const auto name = DESK_TRY(args::string_value(value, command, key));
    if (auto chosen = Parse(name)) return *chosen;
    return std::unexpected(args::invalid_argument(command, key, "expected " + std::string(Names.view())));
  }
};

// A terminal mode by its name, "pipes" or "pty".
template <args::Key K>
using Mode = Choice<K, TerminalMode, parse_terminal_mode, "\"pipes\" or \"pty\"">;

// What a session runs, "torvin" or "shell".
template <args::Key K>
using Program = Choice<K, SessionProgram, parse_session_program, "\"torvin\" or \"shell\"">;

// A tab's name as the page chooses it; a caller that names none has the
// first tab.
template <args::Key K>
struct TabName {
  static constexpr std::string_view key = K.view();
  using value_type = std::string;
  static args::Decoded<std::string> from(const json& value, std::string_view command) {
    auto name = DESK_TRY(args::string_value(value, command, key));
    if (valid_tab_name(name)) return name;
    return std::unexpected(
        args::invalid_argument(command, key, "expected 1 to 64 letters, digits, '-' or '_'"));
  }
};

std::string tab_or_main(std::optional<std::string> tab) {
  return tab ? std::move(*tab) : std::string(kMainTab);
}

using args::Defaulted;
using args::Flag;
using args::Optional;
using args::Record;
using args::Text;
using args::WholeNumber;

// One table entry: the command's name, its thread, the arguments it takes in
// the order they are decoded, and the body that runs the owner with their
// values. A decoding failure stops the request before the body runs.
template <args::Key Name, typename... Params, typename Body>
constexpr CommandEntry command(CommandThread thread, Body) {
  static_assert(std::is_empty_v<Body>, "a command body captures nothing");
  return {Name.view(), thread, [](CommandContext& c, const json& a) -> CommandResult {
            auto values = args::decode<Params...>(a, Name.view());
            if (!values) return std::unexpected(std::move(values.error()));
            return std::apply([&c](auto&... v) -> CommandResult { return Body{}(c, std::move(v)...); },
                              *values);
          }};
}

using Ctx = CommandContext;

constexpr std::array<CommandEntry, 37> kCommands{
    command<"get_torvin_info">(CommandThread::Read, [](Ctx& c) { return get_torvin_info(c.app); }),
    command<"run_torvin_doctor">(CommandThread::Command,
                                 [](Ctx& c) { return run_torvin_doctor(c.app); }),
    command<"run_torvin_repair">(CommandThread::Command,
                                 [](Ctx& c) { return run_torvin_repair(c.app); }),
    command<"run_torvin_update">(CommandThread::Command,
                                 [](Ctx& c) { return run_torvin_update(c.app); }),
    command<"check_desk_update">(CommandThread::Read, [](Ctx&) { return check_desk_update(); }),
    command<"read_config_summary">(CommandThread::Read, [](Ctx&) { return read_config_summary(); }),
    command<"update_permissions", Text<"mode">>(
        CommandThread::Command, [](Ctx&, std::string mode) { return update_permissions(mode); }),
    command<"update_browser_enabled", Flag<"enabled">>(
        CommandThread::Command, [](Ctx&, bool enabled) { return update_browser_enabled(enabled); }),
    command<"spawn_torvin_terminal", Optional<Text<"cwd">>,
            Optional<WholeNumber<"session", 1, kMaxSessionId>>, Defaulted<Mode<"mode">, TerminalMode::Pipes>,
            Defaulted<WholeNumber<"cols", 1, kMaxCells>, kDefaultSize.cols>,
            Defaulted<WholeNumber<"rows", 1, kMaxCells>, kDefaultSize.rows>, Optional<TabName<"tab">>,
            Defaulted<Program<"program">, SessionProgram::Torvin>>(
        CommandThread::Terminal,
        [](Ctx& c, std::optional<std::string> cwd, std::optional<std::uint64_t> session,
           TerminalMode mode, std::uint64_t cols, std::uint64_t rows, std::optional<std::string> tab,
           SessionProgram program) {
          const WindowSize size{static_cast<std::uint16_t>(cols), static_cast<std::uint16_t>(rows)};
          return spawn_torvin_terminal(
              c.app, c.terminal, cwd, SessionOptions{session, mode, size, tab_or_main(std::move(tab)), program});
        }),
    command<"write_torvin_terminal", Text<"data">, Optional<TabName<"tab">>>(
        CommandThread::Terminal, [](Ctx& c, std::string data, std::optional<std::string> tab) {
          return write_torvin_terminal(c.terminal, data, tab_or_main(std::move(tab)));
        }),
    command<"stop_torvin_terminal", Optional<TabName<"tab">>>(
        CommandThread::Terminal, [](Ctx& c, std::optional<std::string> tab) {
          return stop_torvin_terminal(c.terminal, tab_or_main(std::move(tab)));
        }),
    command<"get_ghostty_info">(CommandThread::Read, [](Ctx& c) { return get_ghostty_info(c.app); }),
    command<"spawn_torvin_ghostty", Optional<Text<"cwd">>>(
        CommandThread::Command,
        [](Ctx& c, std::optional<std::string> cwd) { return spawn_torvin_ghostty(c.app, cwd); }),
    command<"get_assistant_profiles">(CommandThread::Read,
                                      [](Ctx&) { return get_assistant_profiles(); }),
    command<"save_assistant_profile", Record<"profile">>(
        CommandThread::Command, [](Ctx&, json profile) { return save_assistant_profile(profile); }),
    command<"assistant_chat", Text<"message">, Text<"mode">>(
        CommandThread::Worker,
        [](Ctx&, std::string message, std::string mode) { return assistant_chat(message, mode); }),
    command<"list_workspace_files", Optional<WholeNumber<"depth", 0, 0xFFFFFFFF>>>(
        CommandThread::Read,
        [](Ctx&, std::optional<std::uint64_t> depth) {
          return list_workspace_files(depth ? std::optional(static_cast<std::uint32_t>(*depth))
                                            : std::nullopt);
        }),
    command<"get_workspace_cwd">(CommandThread::Read, [](Ctx&) { return get_workspace_cwd(); }),
    command<"set_workspace_cwd", Text<"cwd">>(
        CommandThread::Command, [](Ctx&, std::string cwd) { return set_workspace_cwd(cwd); }),
    // Beyond the 19: the terminal's window size and its remembered mode.
    command<"resize_torvin_terminal", WholeNumber<"cols", 1, kMaxCells>,
            WholeNumber<"rows", 1, kMaxCells>, Optional<TabName<"tab">>>(
        CommandThread::Terminal,
        [](Ctx& c, std::uint64_t cols, std::uint64_t rows, std::optional<std::string> tab) {
          return resize_torvin_terminal(
              c.terminal, WindowSize{static_cast<std::uint16_t>(cols), static_cast<std::uint16_t>(rows)},
              tab_or_main(std::move(tab)));
        }),
    command<"get_terminal_mode">(CommandThread::Read, [](Ctx&) { return get_terminal_mode(); }),
    // On the terminal's lane: terminal.json is written only there, one
    // change at a time, and a start sent after it sees the new mode.
    command<"set_terminal_mode", Mode<"mode">>(
        CommandThread::Terminal, [](Ctx&, TerminalMode mode) { return set_terminal_mode(mode); }),
    // The terminal's screen-reader mode, remembered beside the zoom.
    command<"get_screen_reader_mode">(CommandThread::Read, [](Ctx&) { return get_screen_reader_mode(); }),
    command<"set_screen_reader_mode", Flag<"enabled">>(
        CommandThread::Command, [](Ctx&, bool enabled) { return set_screen_reader_mode(enabled); }),
    // The start load's CLI status: the version the active CLI printed last
    // time when its files are unchanged, so that the first paint does not
    // wait for Node.js; the page asks get_torvin_info afterwards.
    command<"get_remembered_torvin_info">(CommandThread::Read,
                                          [](Ctx& c) { return get_remembered_torvin_info(c.app); }),
    // Tabs: the one on screen, and whether a tab that needs the user sends a
    // desktop notification.
    command<"set_shown_terminal_tab", Optional<TabName<"tab">>>(
        CommandThread::Terminal,
        [](Ctx& c, std::optional<std::string> tab) { return set_shown_terminal_tab(c.terminal, std::move(tab)); }),
    command<"get_terminal_notifications">(
        CommandThread::Terminal, [](Ctx& c) { return get_terminal_notifications(c.terminal); }),
    command<"set_terminal_notifications", Flag<"enabled">>(
        CommandThread::Terminal,
        [](Ctx& c, bool enabled) { return set_terminal_notifications(c.terminal, enabled); }),
    // A desk that finds no CLI installs one with npm into its data directory.
    // npm runs for as long as the registry takes: on the worker pool, so the
    // other commands go on meanwhile, and the cancel is never queued behind it.
    command<"install_torvin_cli">(CommandThread::Worker,
                                  [](Ctx& c) { return install_torvin_cli(c.app); }),
    command<"cancel_torvin_install">(CommandThread::Worker,
                                     [](Ctx&) { return cancel_torvin_install(); }),
    // Tasks: a worktree and branch of the workspace's repository each. The
    // reads ask git not to take the index lock, so they may run beside the
    // CLI's own git commands; what changes a repository runs one at a time.
    command<"list_tasks">(CommandThread::Read, [](Ctx&) { return list_tasks(); }),
    command<"create_task", Text<"name">>(CommandThread::Command,
                                         [](Ctx&, std::string name) { return create_task(name); }),
    command<"get_task_changes", Text<"task">>(
        CommandThread::Read, [](Ctx&, std::string task) { return get_task_changes(task); }),
    command<"get_task_diff", Text<"task">, Text<"path">>(
        CommandThread::Read,
        [](Ctx&, std::string task, std::string path) { return get_task_diff(task, path); }),
    command<"merge_task", Text<"task">, Optional<Text<"message">>>(
        CommandThread::Command, [](Ctx&, std::string task, std::optional<std::string> message) {
          return merge_task(task, message.value_or(""));
        }),
    command<"discard_task", Text<"task">>(CommandThread::Command,
                                          [](Ctx&, std::string task) { return discard_task(task); }),
    command<"prune_tasks">(CommandThread::Command, [](Ctx&) { return prune_tasks(); }),
};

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

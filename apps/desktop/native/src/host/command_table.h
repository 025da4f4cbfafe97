// The desk commands (the 19 the page has always had, the terminal's size and
// mode, its tabs and their notifications, and the CLI's install): their names,
// the thread each runs on, the arguments each takes
// (declared as kinds, see host/arguments.h), and the body that runs the
// owning subsystem with their values. Transport-free: the window shell, the
// headless host and tests all call through here.
#pragma once

#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/command_result.h"

namespace desk {

class AppHandle;
class TerminalState;

struct CommandContext {
  AppHandle& app;
  TerminalState& terminal;
};

enum class CommandThread {
  Command,  // the one command thread, alone and in arrival order: it may write
  Read,     // the read pool: it only reads, so it may overlap other reads
  Worker,   // the worker pool; may overlap anything
  // The terminal sessions' own lane, alone and in arrival order among
  // themselves: they touch only the sessions' state, so a keystroke never
  // waits behind a slow command of another lane.
  Terminal,
};

struct CommandEntry {
  std::string_view name;
  CommandThread thread;
  CommandResult (*run)(CommandContext& context, const nlohmann::json& args);
};

[[nodiscard]] std::span<const CommandEntry> command_table();

// Exact, case-sensitive match; nullptr for an unknown name.
[[nodiscard]] const CommandEntry* find_command(std::string_view name);
[[nodiscard]] const CommandEntry* find_command(std::span<const CommandEntry> table,
                                               std::string_view name);

// The bridge's description of a command it does not serve.
[[nodiscard]] std::string unknown_command_text(std::string_view name);

// Runs one command to completion on the calling thread.
[[nodiscard]] CommandResult invoke_command(CommandContext& context, std::string_view name,
                                           const nlohmann::json& args);
[[nodiscard]] CommandResult invoke_entry(CommandContext& context, const CommandEntry& entry,
                                         const nlohmann::json& args);

}  // namespace desk

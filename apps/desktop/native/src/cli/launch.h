// Finding and starting the CLI, Node.js and other programs. The only way the
// desk locates and runs the CLI.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/process.h"

namespace desk {

class AppHandle;

// Time limits for runs the desk waits for.
inline constexpr std::chrono::seconds kVersionRunLimit{15};       // --version, which
inline constexpr std::chrono::minutes kMaintenanceRunLimit{10};   // doctor, repair
inline constexpr std::chrono::minutes kUpdateRunLimit{30};        // update

// What the desk keeps of each stream of a CLI run: plenty for any report a
// person reads, little enough that the page shows it at once.
inline constexpr OutputLimit kCliOutputLimit{.head = 64 * 1024, .tail = 448 * 1024};

// The file beside a build tree's executables that names the CLI's stand-in.
inline constexpr const char* kStandInNote = "stand-in-cli.path";

// The active CLI: $TORVIN_BIN, the packaged script, the resource folder's
// bin/torvin, the copy the desk installed into its data directory, the
// source tree's stand-in (only for a desk run from its build
// tree), else the bare name "torvin".
[[nodiscard]] std::filesystem::path resolve_torvin_bin(const AppHandle& app);

// The Node.js runtime: $TORVIN_NODE_BIN, the packaged runtime, else "node".
[[nodiscard]] std::filesystem::path resolve_node_bin(const AppHandle& app);

// How to start the CLI at `cli`: through Node.js when its extension is
// exactly "js", else directly. No environment or working directory is set.
[[nodiscard]] ProcessSpec command_for_torvin(const AppHandle& app, const std::filesystem::path& cli);

// Runs the CLI with one argument to completion (stdin on the null device).
[[nodiscard]] std::expected<std::string, std::string> run_node_torvin(
    const AppHandle& app, const std::filesystem::path& cli, const std::string& argument,
    std::chrono::milliseconds time_limit);

// A finished run as a result text (stdout, else stderr) or an error text
// (stdout, a line feed, stderr) when it did not exit with code 0.
[[nodiscard]] std::expected<std::string, std::string> output_to_result(const FinishedRun& run);

// The full path of a program on the PATH, as `which` reports it.
[[nodiscard]] std::optional<std::string> find_command_path(const std::string& program);

// The extension rule shared with the Ghostty launch: the last component's
// part after its last dot is exactly "js".
[[nodiscard]] bool is_js_script(const std::filesystem::path& path);

// A path as text, every invalid UTF-8 sequence replaced by U+FFFD.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

}  // namespace desk

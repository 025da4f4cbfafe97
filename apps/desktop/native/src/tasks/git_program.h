// Running the `git` program: as a program (never through a shell), with its
// arguments as an argv, in a chosen directory, with its output read up to a
// bound. The user's own git settings and hooks apply, as in their terminal.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"

namespace desk::git {

// Whether git may take the index lock only to refresh it. Reads say No, so
// that a look at a task never races the CLI's own git commands in the same
// worktree for the lock.
enum class RefreshIndex { Yes, No };

struct Call {
  std::chrono::milliseconds time_limit = std::chrono::seconds(60);
  // The most bytes of stdout kept; a longer output fails the call (or is
  // reported as cut, see run).
  std::size_t max_output = std::size_t{64} * 1024 * 1024;
  RefreshIndex refresh = RefreshIndex::Yes;
};

// A finished run of git, whatever its exit status.
struct Run {
  ExitStatus status;
  std::string out;  // raw bytes, at most Call::max_output of them
  std::string err;
  bool out_cut = false;
};

// Starts git in `cwd` and waits for it. Fails only when git cannot be run at
// all (not installed, the directory is gone) or passes its time limit.
[[nodiscard]] std::expected<Run, std::string> run(const std::filesystem::path& cwd,
                                                  std::vector<std::string> args, const Call& call = {});

// Git's own words for a failed run: what it printed on stderr (else stdout),
// trimmed, with invalid UTF-8 shown as U+FFFD.
[[nodiscard]] std::string failure_text(const Run& run);

// Runs git and gives its stdout when it exits with status 0, else its own
// words; an output past the bound is an error that says so.
[[nodiscard]] std::expected<std::string, std::string> output(const std::filesystem::path& cwd,
                                                             std::vector<std::string> args,
                                                             const Call& call = {});

}  // namespace desk::git

// The readers of git's -z output (a task's changes and worktrees): whatever
// the bytes, each reader returns records or an error, never reads past the
// input, and every path it returns is one NUL-free field of the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tasks/git_output.h"

namespace {

void check_path(std::string_view input, const std::string& path) {
  if (path.find('\0') != std::string::npos) __builtin_trap();
  if (input.find(path) == std::string_view::npos) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto entries = desk::git::parse_raw_numstat(input)) {
    for (const auto& entry : *entries) check_path(input, entry.path);
  }
  if (auto entries = desk::git::parse_status_v2(input)) {
    for (const auto& entry : *entries) {
      check_path(input, entry.path);
      check_path(input, entry.original);
    }
  }
  if (auto worktrees = desk::git::parse_worktree_list(input)) {
    for (const auto& worktree : *worktrees) check_path(input, worktree.path);
  }
  for (const auto& name : desk::git::split_nul_list(input)) check_path(input, name);
  return 0;
}

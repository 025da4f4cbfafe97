// Readers of git's NUL-separated (-z) output. Git prints paths in these forms
// byte for byte, whatever they hold (spaces, line feeds, quotes, bytes that
// are not UTF-8), so a path is kept as raw bytes here and turned into text
// only where it is shown. The text comes from another program: a reader
// never trusts it to be well formed and stops with an error instead of
// guessing.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desk::git {

// One file of `git diff --raw --numstat -z --no-renames`: its status letter
// (A, M, D, T, U, X; R or C only when renames were not turned off) and its
// line counts, absent for a binary file.
struct DiffEntry {
  std::string path;  // raw bytes, relative to the worktree's top
  char status = 'M';
  std::optional<unsigned long long> added;
  std::optional<unsigned long long> removed;
};

// Both parts of `git diff --raw --numstat -z`: the raw records (each starts
// with ':') followed by the numstat records, matched by path. A file that has
// no numstat record keeps no counts.
[[nodiscard]] std::expected<std::vector<DiffEntry>, std::string> parse_raw_numstat(std::string_view out);

// One record of `git status --porcelain=v2 -z`.
struct StatusEntry {
  char kind = '?';  // '1' changed, '2' renamed or copied, 'u' unmerged, '?' untracked, '!' ignored
  std::string xy;   // the two status letters of the index and the worktree ("" for ? and !)
  std::string path;
  std::string original;  // the source of a rename or copy
};

[[nodiscard]] std::expected<std::vector<StatusEntry>, std::string> parse_status_v2(std::string_view out);

// One worktree of `git worktree list --porcelain -z`; the first is the
// repository's main worktree.
struct Worktree {
  std::string path;
  std::string head;    // the commit checked out, empty in a repository without one
  std::string branch;  // the full ref ("refs/heads/main"), empty when detached
  bool bare = false;
  bool prunable = false;  // its folder is gone
};

[[nodiscard]] std::expected<std::vector<Worktree>, std::string> parse_worktree_list(std::string_view out);

// The NUL-terminated names of `git diff --name-only -z` and the like.
[[nodiscard]] std::vector<std::string> split_nul_list(std::string_view out);

}  // namespace desk::git

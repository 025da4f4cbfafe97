// Tasks: each one a git worktree of the workspace's repository on a branch
// of its own ("torvin/<name>"), in a folder of the desk's data directory, so
// that a CLI working on it never touches the user's own working tree. Its
// changes against the commit it started from can be read as a list and as
// diffs, merged into the branch it started from, or thrown away. Git itself
// does the work; this module decides what to ask it and refuses what would
// lose something.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace desk::tasks {

// Every branch of a task is named with this in front of the task's name.
inline constexpr std::string_view kBranchPrefix = "torvin/";

// The most bytes of one file's diff that the page is given. A diff longer
// than this is a generated or vendored file that no one reads in a panel.
inline constexpr std::size_t kMaxDiffBytes = std::size_t{2} * 1024 * 1024;

// The repository a workspace belongs to, with the folder where the desk
// keeps the worktrees of its tasks.
struct Repository {
  std::filesystem::path main_worktree;
  std::filesystem::path common_dir;  // the repository's own .git directory
  std::filesystem::path tasks_dir;   // in the desk's data directory, one per repository
};

// The repository the directory `dir` is in; an error in plain words when it
// is in none (the page disables its task choice with it).
[[nodiscard]] std::expected<Repository, std::string> repository_of(const std::filesystem::path& dir);

struct Task {
  std::string name;
  std::string branch;  // "torvin/<name>"
  std::filesystem::path path;
  std::string base;         // the branch it started from, and merges into
  std::string base_commit;  // the commit its changes are counted from
  bool missing = false;     // its folder was removed by hand
};

[[nodiscard]] std::expected<std::vector<Task>, std::string> list_tasks(const Repository& repo);
[[nodiscard]] std::expected<Task, std::string> find_task(const Repository& repo, const std::string& name);

// A new worktree of the commit checked out in `from`, on a new branch, whose
// base is the branch checked out there.
[[nodiscard]] std::expected<Task, std::string> create_task(const Repository& repo,
                                                          const std::filesystem::path& from,
                                                          const std::string& name);

// One file the task changed: committed, staged, unstaged and untracked alike.
struct Change {
  std::string path;    // raw bytes, relative to the task's folder
  std::string status;  // "added", "modified", "deleted", "typechange", "unmerged" or "untracked"
  std::optional<unsigned long long> added;  // absent for a binary file
  std::optional<unsigned long long> removed;
};

// Sorted by path (byte order).
[[nodiscard]] std::expected<std::vector<Change>, std::string> task_changes(const Task& task);

// The unified diff of one changed file, named by its path as the page shows
// it (invalid UTF-8 as U+FFFD). Anything that is not a changed file of the
// task is refused before git sees it.
[[nodiscard]] std::expected<std::string, std::string> task_diff(const Task& task, const std::string& path);

struct Merged {
  std::string base;
  std::string commit;  // what the base branch points at now
};

// Commits what the task left uncommitted (with `message`), then merges its
// branch into the main worktree's branch. Refused, with nothing changed,
// unless the main worktree is clean and on the task's base; a conflicting
// merge is aborted and its files named.
[[nodiscard]] std::expected<Merged, std::string> merge_task(const Repository& repo, const Task& task,
                                                           const std::string& message);

// Removes the task's worktree (its changes with it) and deletes its branch.
[[nodiscard]] std::expected<void, std::string> discard_task(const Repository& repo, const Task& task);

// Forgets the tasks whose folders were removed by hand (`git worktree
// prune`); their branches stay. Returns the names forgotten.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> prune_tasks(const Repository& repo);

}  // namespace desk::tasks

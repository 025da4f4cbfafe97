// bench_tasks: a task's changes read on a large repository beside the two git
// commands that read the same by hand, and a task made and its CLI started
// beside `git worktree add` alone. The repository (50,000 files) is made
// here, in a sandbox, with git kept away from the machine's own settings.
//
//   bench_tasks [rounds]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "measuring.h"
#include "platform/process.h"
#include "tasks/task_commands.h"
#include "tasks/tasks.h"
#include "workspace/workspace_commands.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using desk::bench::median;
using desk::bench::print_figure;

constexpr int kFolders = 500;
constexpr int kFilesPerFolder = 100;  // 50,000 files
// Three files in each of the 500 folders.
constexpr int kTouchedTracked = 1500;
constexpr int kTouchedNew = 500;  // 2,000 files touched

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Runs one git command in `dir` and tells whether it succeeded. A run that gave no result has no
// stderr to show, so its own error text is printed instead.
bool git(const fs::path& dir, std::vector<std::string> args) {
  desk::ProcessSpec git_run{.program = "git", .args = std::move(args), .cwd = dir};
  auto run = desk::run_to_completion(git_run, std::chrono::minutes(10));
  if (!run || !run->status.success()) {
    std::fprintf(stderr, "bench_tasks: git failed: %s\n", run ? run->err.c_str() : run.error().c_str());
    return false;
  }
  return true;
}

// The text depends only on the two numbers, so touch_files can rebuild what was committed and
// append to it; the diff of such a file is then a single added line.
std::string file_text(int folder, int file) {
  std::string text;
  for (int line = 0; line < 12; ++line) {
    text += "module " + std::to_string(folder) + " file " + std::to_string(file) + " line " + std::to_string(line) + "\n";
  }
  return text;
}

// Replaces what the file held, which is how touch_files changes a tracked file.
void write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

bool make_repository(const fs::path& repo) {
  for (int folder = 0; folder < kFolders; ++folder) {
    const fs::path dir = repo / ("module_" + std::to_string(folder));
    fs::create_directories(dir);
    for (int file = 0; file < kFilesPerFolder; ++file) {
      write(dir / ("file_" + std::to_string(file) + ".txt"), file_text(folder, file));
    }
  }
  // Each step needs the one before it, and the chain stops at the first failure. The commit
  // provides the HEAD that the plain worktrees are checked out from.
  return git(repo, {"init", "--quiet", "--initial-branch=main"}) && git(repo, {"add", "--all"}) &&
         git(repo, {"commit", "--quiet", "-m", "50,000 files"});
}

// 2,000 files of the task touched: most changed, some new.
void touch_files(const fs::path& task) {
  // Walks all folders before moving to the next file number: n = 499 is file_0 of module_499, n =
  // 500 is file_1 of module_0, and n = 1499 is file_2 of module_499. No path comes up twice, so
  // the count checked in main holds.
  for (int n = 0; n < kTouchedTracked; ++n) {
    const int folder = n % kFolders, file = n / kFolders;
    const fs::path path = task / ("module_" + std::to_string(folder)) / ("file_" + std::to_string(file) + ".txt");
    write(path, file_text(folder, file) + "a line the task added\n");
  }
  // One new file per folder, under a name make_repository does not use, so git sees it as
  // untracked.
  for (int n = 0; n < kTouchedNew; ++n) {
    write(task / ("module_" + std::to_string(n % kFolders)) / ("new_" + std::to_string(n) + ".txt"), "new\nfile\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // An argument that is not a number reads as 0 and becomes one round, so the medians always have
  // a sample to work on.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  auto sandbox = desk::bench::Sandbox::create("tasks");
  if (!sandbox) {
    std::fprintf(stderr, "bench_tasks: %s\n", sandbox.error().c_str());
    return 1;
  }
  // Set in this process before the first git command, for the programs it starts to inherit.
  for (const auto& [name, value] : sandbox->environment()) setenv(name.c_str(), value.c_str(), 1);
  // The system-wide git configuration lies outside any home directory, so it has to be switched
  // off separately.
  setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  // A commit needs an identity, and this one does not depend on any git configuration.
  for (const char* name : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) setenv(name, "Bench", 1);
  for (const char* name : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) setenv(name, "bench@example.invalid", 1);

  const fs::path repo = sandbox->root() / "repo";
  std::printf("bench_tasks: making a repository of %d files…\n", kFolders * kFilesPerFolder);
  // Making the files takes a while, and output that goes to a pipe or file would otherwise sit in
  // the buffer.
  std::fflush(stdout);
  if (!make_repository(repo)) return 1;
  auto repository = desk::tasks::repository_of(repo);
  if (!repository) {
    std::fprintf(stderr, "bench_tasks: %s\n", repository.error().c_str());
    return 1;
  }

  // A task's changes: what the desk reads against the same two reads by hand.
  auto task = desk::tasks::create_task(*repository, repo, "touching");
  if (!task) {
    std::fprintf(stderr, "bench_tasks: %s\n", task.error().c_str());
    return 1;
  }
  touch_files(task->path);
  // Both reads are needed: git diff leaves out untracked files, and git status gives no line
  // counts.
  const std::vector<std::string> status = {"status", "--porcelain=v2", "-z", "--untracked-files=all"};
  const std::vector<std::string> numstat = {"diff", "--numstat", "-z", task->base_commit};
  std::vector<double> desk_ms, hand_ms;
  std::size_t listed = 0;
  for (int round = 0; round < rounds; ++round) {
    // The two ways take turns within each round on the same unchanged tree, so a slow spell of the
    // machine tends to reach both medians. The clock is read before the result is checked.
    auto start = Clock::now();
    auto changes = desk::tasks::task_changes(*task);
    desk_ms.push_back(ms_since(start));
    if (!changes) {
      std::fprintf(stderr, "bench_tasks: %s\n", changes.error().c_str());
      return 1;
    }
    listed = changes->size();
    start = Clock::now();
    if (!git(task->path, status) || !git(task->path, numstat)) return 1;
    hand_ms.push_back(ms_since(start));
  }
  // A fast time means nothing if files were missed: the last round must have listed 1,500 changed
  // and 500 new files, 2,000 in all.
  if (listed != kTouchedTracked + kTouchedNew) {
    std::fprintf(stderr, "bench_tasks: %zu changed files listed, not %d\n", listed, kTouchedTracked + kTouchedNew);
    return 1;
  }
  // This array hides the namespace of the same name, yet `desk::` below still compiles, because
  // the lookup of a name before `::` ignores variables.
  char desk[64], hand[96], ratio[32];
  std::snprintf(desk, sizeof desk, "%.1f ms", median(desk_ms));
  std::snprintf(hand, sizeof hand, "git status + git diff --numstat %.1f ms", median(hand_ms));
  std::snprintf(ratio, sizeof ratio, "%.2f×", median(desk_ms) / median(hand_ms));
  print_figure("get_task_changes, 2,000 of 50,000 files touched", desk, hand, ratio, "≤ 1.3×");

  // A task made as the page asks for it (the command finds the workspace's
  // repository first) and its CLI started (a program that ends at once
  // stands in for it: the start is what is timed), against the worktree alone.
  if (!desk::set_workspace_cwd(repo.string())) return 1;
  std::vector<double> create_ms, add_ms;
  for (int round = 0; round < rounds; ++round) {
    const std::string name = "made-" + std::to_string(round);
    auto start = Clock::now();
    auto made = desk::create_task(name);
    if (!made) {
      std::fprintf(stderr, "bench_tasks: %s\n", made.error().c_str());
      return 1;
    }
    auto cli = desk::spawn_process({.program = "true", .cwd = (*made)["path"].get<std::string>()});
    // Taken as soon as the spawn returns; waiting for the program and discarding the task are not
    // part of the figure.
    create_ms.push_back(ms_since(start));
    if (!cli) return 1;
    // The program's working directory is the task's folder, so it has to end before the task is
    // discarded.
    cli->wait();
    if (!desk::discard_task(name)) return 1;

    const fs::path folder = sandbox->root() / ("plain-" + std::to_string(round));
    start = Clock::now();
    // The branch name carries the round because removing a worktree keeps its branch, and `-b`
    // with an existing name would fail in the second round.
    if (!git(repo, {"worktree", "add", "--quiet", "-b", "plain-" + std::to_string(round), folder.string(), "HEAD"})) return 1;
    add_ms.push_back(ms_since(start));
    // Outside the timing; each round starts without the previous round's 50,000 checked-out files.
    if (!git(repo, {"worktree", "remove", "--force", folder.string()})) return 1;
  }
  std::snprintf(desk, sizeof desk, "%.1f ms", median(create_ms));
  std::snprintf(hand, sizeof hand, "git worktree add %.1f ms", median(add_ms));
  std::snprintf(ratio, sizeof ratio, "%.2f×", median(create_ms) / median(add_ms));
  print_figure("create_task → the task's CLI started, 50,000 files", desk, hand, ratio, "≤ 1.2×");

  (void)desk::tasks::discard_task(*repository, *task);
  // Removed by hand so that a failure shows in the exit code, which a destructor could not pass
  // on.
  return sandbox->remove() ? 0 : 1;
}

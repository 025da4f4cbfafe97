#include "tasks/tasks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/unique_fd.h"
#include "platform/utf8.h"
#include "storage/json_document.h"
#include "storage/paths.h"
#include "tasks/git_output.h"
#include "tasks/git_program.h"

namespace desk::tasks {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

template <typename T = void>
using Outcome = std::expected<T, std::string>;

// A merge or a commit runs the user's hooks, which may take their time.
constexpr std::chrono::minutes kHookTimeLimit{10};
// A task's name is short: it becomes a branch, a folder and a tab's title.
constexpr std::size_t kMaxNameBytes = 64;
// Untracked files larger than this are not read to count their lines.
constexpr std::uintmax_t kMaxCountedFileBytes = std::uintmax_t{64} * 1024 * 1024;

std::string in_quotes(std::string_view text) { return "「" + lossy_utf8(text) + "」"; }

std::string branch_of(const std::string& name) { return std::string(kBranchPrefix) + name; }
std::string branch_ref(const std::string& name) { return "refs/heads/" + branch_of(name); }

std::string first_line(std::string text) {
  const auto end = text.find_first_of("\r\n");
  if (end != std::string::npos) text.resize(end);
  return text;
}

// A folder name made of the letters of `text` that every file system takes.
std::string folder_safe(std::string_view text) {
  std::string safe;
  for (const char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.';
    safe += plain ? c : '_';
  }
  if (safe.empty() || safe.front() == '.') safe.insert(safe.begin(), '_');
  return safe;
}

// FNV-1a: a stable name for a repository's folder, the same in every build.
std::string path_digest(std::string_view bytes) {
  std::uint64_t hash = 1469598103934665603ULL;
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

fs::path records_path(const Repository& repo) { return repo.tasks_dir / "tasks.json"; }

// The tasks of a repository as the desk recorded them, oldest first. A
// missing or damaged document is no tasks: the worktrees and branches are
// still git's, and the user's own git commands can reach them.
std::vector<Task> read_records(const Repository& repo) {
  std::vector<Task> tasks;
  const auto document = read_json(records_path(repo));
  if (!document || !document->is_object()) return tasks;
  const auto list = document->find("tasks");
  if (list == document->end() || !list->is_array()) return tasks;
  for (const auto& item : *list) {
    if (!item.is_object()) continue;
    Task task;
    task.name = item.value("name", "");
    task.base = item.value("base", "");
    task.base_commit = item.value("baseCommit", "");
    task.path = item.value("path", "");
    if (task.name.empty() || task.path.empty() || task.base_commit.empty()) continue;
    task.branch = branch_of(task.name);
    tasks.push_back(std::move(task));
  }
  return tasks;
}

Outcome<> write_records(const Repository& repo, const std::vector<Task>& tasks) {
  json list = json::array();
  for (const auto& task : tasks) {
    list.push_back({{"name", task.name},
                    {"path", lossy_utf8(task.path.native())},
                    {"base", task.base},
                    {"baseCommit", task.base_commit}});
  }
  std::error_code error;
  fs::create_directories(repo.tasks_dir, error);
  json document = {{"repository", lossy_utf8(repo.common_dir.native())}, {"tasks", std::move(list)}};
  auto written = write_json_atomic(records_path(repo), document);
  if (!written) return std::unexpected("无法保存任务列表：" + written.error().text());
  return {};
}

bool folder_present(const Task& task) {
  std::error_code error;
  return fs::exists(task.path / ".git", error);
}

std::string trimmed_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The branch checked out in `dir`, or nothing when its HEAD is detached.
Outcome<std::optional<std::string>> checked_out_branch(const fs::path& dir) {
  auto run = git::run(dir, {"symbolic-ref", "--quiet", "--short", "HEAD"});
  if (!run) return std::unexpected(std::move(run.error()));
  if (run->status.success()) return std::optional(trimmed_line(run->out));
  if (run->status.kind == ExitStatus::Kind::Exited && run->status.value == 1) return std::nullopt;
  return std::unexpected(git::failure_text(*run));
}

Outcome<bool> branch_exists(const fs::path& dir, const std::string& name) {
  auto run = git::run(dir, {"rev-parse", "--verify", "--quiet", branch_ref(name)});
  if (!run) return std::unexpected(std::move(run.error()));
  return run->status.success();
}

Outcome<std::string> commit_of(const fs::path& dir, const std::string& revision) {
  auto out = git::output(dir, {"rev-parse", "--verify", "--end-of-options", revision + "^{commit}"});
  if (!out) return std::unexpected(std::move(out.error()));
  return trimmed_line(std::move(*out));
}

std::string refused_name(const std::string& name) {
  return "任务名" + in_quotes(name) + "不能用作分支名：git check-ref-format 不接受 " + lossy_utf8(branch_of(name));
}

std::string taken_name(const std::string& name) {
  return "任务名" + in_quotes(name) + "已被使用（分支 " + lossy_utf8(branch_of(name)) + " 已存在）";
}

// What is refused before git is asked: a name empty, too long, or holding a
// NUL (which cannot be passed to git at all).
Outcome<> check_name_length(const std::string& name) {
  if (name.empty()) return std::unexpected("请输入任务名");
  if (name.size() > kMaxNameBytes) {
    return std::unexpected("任务名太长：最多 " + std::to_string(kMaxNameBytes) + " 个字节");
  }
  if (name.find('\0') != std::string::npos) return std::unexpected(refused_name(name));
  return {};
}

// Why `git worktree add -b` refused the task's branch, in plain words, when
// the name was why: one git cannot use as a branch, or one already taken.
// Nothing when it was something else; git's own words then say what.
std::optional<std::string> name_refusal(const fs::path& dir, const std::string& name) {
  auto format = git::run(dir, {"check-ref-format", "--branch", branch_of(name)});
  if (format && !format->status.success()) return refused_name(name);
  auto exists = branch_exists(dir, name);
  if (exists && *exists) return taken_name(name);
  return std::nullopt;
}

// The commit checked out in `dir` and its branch (none when HEAD is
// detached), read with one git run.
struct Head {
  std::string commit;
  std::optional<std::string> branch;
};

Outcome<Head> head_of(const fs::path& dir) {
  // The "--" keeps a file named HEAD from making the argument ambiguous.
  auto out = git::output(dir, {"rev-parse", "HEAD^{commit}", "--symbolic-full-name", "HEAD", "--"});
  if (!out) return std::unexpected(std::move(out.error()));
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < out->size();) {
    const auto end = std::min(out->find('\n', start), out->size());
    lines.push_back(out->substr(start, end - start));
    start = end + 1;
  }
  if (lines.size() < 2) return std::unexpected("无法读取 git rev-parse 的输出：" + lossy_utf8(*out));
  Head head{lines[0], std::nullopt};
  constexpr std::string_view kHeads = "refs/heads/";
  if (lines[1].starts_with(kHeads)) head.branch = lines[1].substr(kHeads.size());
  return head;
}

// A folder for the task's worktree that nothing uses yet.
fs::path fresh_folder(const Repository& repo, const std::string& name) {
  const std::string base = folder_safe(name);
  fs::path folder = repo.tasks_dir / base;
  std::error_code error;
  for (int n = 2; fs::exists(folder, error) || fs::is_symlink(folder, error); ++n) {
    folder = repo.tasks_dir / (base + "-" + std::to_string(n));
  }
  return folder;
}

const char* status_word(char letter) {
  switch (letter) {
    case 'A': return "added";
    case 'D': return "deleted";
    case 'T': return "typechange";
    case 'U': return "unmerged";
    default: return "modified";
  }
}

// Lines of an untracked file as git would count them against nothing: every
// line, the last one also without its line feed; nothing for a binary file
// (a NUL among its first 8000 bytes, git's own test) or one too large to read.
std::optional<unsigned long long> count_new_lines(const fs::path& file) {
  struct stat info{};
  if (::lstat(file.c_str(), &info) != 0) return std::nullopt;
  if (S_ISLNK(info.st_mode)) return 1;  // git shows a link as the one line of its target
  if (!S_ISREG(info.st_mode) || static_cast<std::uintmax_t>(info.st_size) > kMaxCountedFileBytes) {
    return std::nullopt;
  }
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  char buffer[65536];
  unsigned long long lines = 0;
  std::uintmax_t seen = 0;
  char last = '\n';
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const std::string_view chunk(buffer, static_cast<std::size_t>(n));
    if (seen < 8000 && chunk.substr(0, 8000 - seen).find('\0') != std::string_view::npos) return std::nullopt;
    seen += chunk.size();
    lines += static_cast<unsigned long long>(std::count(chunk.begin(), chunk.end(), '\n'));
    last = chunk.back();
  }
  if (last != '\n') ++lines;
  return lines;
}

enum class CountLines { Yes, No };

Outcome<std::vector<Change>> collect_changes(const Task& task, CountLines count) {
  if (!folder_present(task)) {
    return std::unexpected("任务的文件夹已不存在：" + lossy_utf8(task.path.native()));
  }
  const git::Call read{.refresh = git::RefreshIndex::No};
  // The working tree against the base commit holds what the task committed,
  // staged and left unstaged in one comparison.
  auto diff = git::output(task.path,
                          {"diff", "--no-renames", "--no-ext-diff", "--no-color", "--raw", "--numstat", "-z",
                           "--end-of-options", task.base_commit, "--"},
                          read);
  if (!diff) return std::unexpected(std::move(diff.error()));
  auto status = git::output(task.path, {"status", "--porcelain=v2", "-z", "--untracked-files=all", "--no-renames"},
                            read);
  if (!status) return std::unexpected(std::move(status.error()));

  auto entries = git::parse_raw_numstat(*diff);
  if (!entries) return std::unexpected(std::move(entries.error()));
  auto files = git::parse_status_v2(*status);
  if (!files) return std::unexpected(std::move(files.error()));

  std::vector<Change> changes;
  changes.reserve(entries->size());
  for (auto& entry : *entries) {
    changes.push_back({std::move(entry.path), status_word(entry.status), entry.added, entry.removed});
  }
  for (auto& file : *files) {
    if (file.kind != '?') continue;
    Change change{std::move(file.path), "untracked", std::nullopt, std::nullopt};
    if (count == CountLines::Yes) {
      change.added = count_new_lines(task.path / change.path);
      if (change.added) change.removed = 0;
    }
    changes.push_back(std::move(change));
  }
  std::sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) { return a.path < b.path; });
  return changes;
}

// The names of the files a stopped merge left in conflict in `dir`.
std::vector<std::string> conflicting_files(const fs::path& dir) {
  auto out = git::output(dir, {"diff", "--name-only", "--diff-filter=U", "-z"});
  if (!out) return {};
  std::vector<std::string> names;
  for (auto& name : git::split_nul_list(*out)) {
    if (!name.empty()) names.push_back(lossy_utf8(name));
  }
  return names;
}

std::string joined(const std::vector<std::string>& names, std::size_t most) {
  std::string text;
  for (std::size_t i = 0; i < names.size() && i < most; ++i) {
    if (i > 0) text += "、";
    text += names[i];
  }
  if (names.size() > most) text += " 等 " + std::to_string(names.size()) + " 个文件";
  return text;
}

// Whether `path` could be one that git lists: relative, without "." or ".."
// or empty parts, without NUL (which would cut an argument short). Anything
// else is refused before git sees it.
bool listable_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
  for (std::size_t start = 0; start <= path.size();) {
    const auto end = std::min(path.find('/', start), path.size());
    const auto part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

bool lists(const std::string& nul_list, const std::string& path) {
  const auto names = git::split_nul_list(nul_list);
  return std::find(names.begin(), names.end(), path) != names.end();
}

// The changed file of the task that `path` names, as the page shows it. Git
// is asked about that one path only, read literally after "--", and its
// answer must list exactly that path: a folder or a file that did not change
// is refused. A name that is not UTF-8 reaches the page with U+FFFD in it and
// cannot be given back to git as it is; only then is the whole list read.
Outcome<Change> changed_file(const Task& task, const std::string& path) {
  if (!folder_present(task)) {
    return std::unexpected("任务的文件夹已不存在：" + lossy_utf8(task.path.native()));
  }
  auto refused = [&] { return std::unexpected("任务" + in_quotes(task.name) + "没有改动文件 " + in_quotes(path)); };
  if (!listable_path(path)) return refused();
  const git::Call read{.refresh = git::RefreshIndex::No};
  auto tracked = git::output(task.path,
                             {"--literal-pathspecs", "diff", "--no-renames", "--no-ext-diff", "--name-only", "-z",
                              "--end-of-options", task.base_commit, "--", path},
                             read);
  if (!tracked) return std::unexpected(std::move(tracked.error()));
  // Only "untracked" is told apart below: it is diffed against nothing.
  if (lists(*tracked, path)) return Change{path, "modified", std::nullopt, std::nullopt};
  auto untracked = git::output(
      task.path, {"--literal-pathspecs", "ls-files", "--others", "--exclude-standard", "-z", "--", path}, read);
  if (!untracked) return std::unexpected(std::move(untracked.error()));
  if (lists(*untracked, path)) return Change{path, "untracked", std::nullopt, std::nullopt};

  if (path.find("\xEF\xBF\xBD") == std::string::npos) return refused();
  auto changes = collect_changes(task, CountLines::No);
  if (!changes) return std::unexpected(std::move(changes.error()));
  const auto change = std::find_if(changes->begin(), changes->end(),
                                   [&](const Change& c) { return lossy_utf8(c.path) == path; });
  if (change == changes->end()) return refused();
  return std::move(*change);
}

// Whether `dir` or a folder above it holds a ".git" entry. When git stops
// with its fatal status and there is none, the folder is simply in no
// repository; when there is one, git failed on a repository it found
// (unsafe owner, a broken ".git" file) and its own words say which. This
// decides without reading git's messages, which follow the user's language.
bool under_a_git_entry(const fs::path& dir) {
  std::error_code error;
  fs::path at = fs::absolute(dir, error);
  if (error) return true;
  for (;;) {
    if (fs::exists(at / ".git", error)) return true;
    if (!at.has_relative_path()) return false;
    at = at.parent_path();
  }
}

}  // namespace

Outcome<Repository> repository_of(const fs::path& dir) {
  std::error_code error;
  if (!fs::is_directory(dir, error)) {
    return std::unexpected("工作区文件夹不存在：" + lossy_utf8(dir.native()));
  }
  auto common = git::run(dir, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
  if (!common) return std::unexpected(std::move(common.error()));
  if (!common->status.success()) {
    if (common->status.kind == ExitStatus::Kind::Exited && common->status.value == 128 && !under_a_git_entry(dir)) {
      return std::unexpected("工作区不在 git 仓库中，无法新建任务");
    }
    return std::unexpected("无法读取工作区所在的 git 仓库：" + first_line(git::failure_text(*common)));
  }
  auto listed = git::output(dir, {"worktree", "list", "--porcelain", "-z"});
  if (!listed) return std::unexpected(std::move(listed.error()));
  auto worktrees = git::parse_worktree_list(*listed);
  if (!worktrees) return std::unexpected(std::move(worktrees.error()));
  if (worktrees->empty() || worktrees->front().bare) {
    return std::unexpected("仓库没有主工作区（裸仓库），无法创建任务");
  }
  Repository repo;
  repo.common_dir = trimmed_line(std::move(common->out));
  repo.main_worktree = worktrees->front().path;
  const std::string folder =
      folder_safe(repo.main_worktree.filename().native()) + "-" + path_digest(repo.common_dir.native()).substr(0, 12);
  repo.tasks_dir = desk_support_dir() / "tasks" / folder;
  return repo;
}

Outcome<std::vector<Task>> list_tasks(const Repository& repo) {
  auto tasks = read_records(repo);
  for (auto& task : tasks) task.missing = !folder_present(task);
  return tasks;
}

Outcome<Task> find_task(const Repository& repo, const std::string& name) {
  for (auto& task : read_records(repo)) {
    if (task.name == name) {
      task.missing = !folder_present(task);
      return task;
    }
  }
  return std::unexpected("没有名为" + in_quotes(name) + "的任务");
}

Outcome<Task> create_task(const Repository& repo, const fs::path& from, const std::string& name) {
  if (auto checked = check_name_length(name); !checked) return std::unexpected(std::move(checked.error()));
  auto tasks = read_records(repo);
  if (std::any_of(tasks.begin(), tasks.end(), [&](const Task& t) { return t.name == name; })) {
    return std::unexpected(taken_name(name));
  }
  auto head = head_of(from);
  if (!head) return std::unexpected("仓库还没有提交，无法从 HEAD 创建任务：" + first_line(head.error()));
  if (!head->branch) return std::unexpected("工作区的 HEAD 不在任何分支上（分离 HEAD），任务没有可以合并回去的分支");

  std::error_code error;
  fs::create_directories(repo.tasks_dir, error);
  if (error) return std::unexpected("无法创建任务文件夹：" + lossy_utf8(repo.tasks_dir.native()));
  Task task{name, branch_of(name), fresh_folder(repo, name), *head->branch, head->commit, false};
  auto added = git::run(from, {"worktree", "add", "-b", task.branch, task.path.native(), task.base_commit},
                        {.time_limit = kHookTimeLimit});
  if (!added) return std::unexpected(std::move(added.error()));
  // The branch's name is checked by git itself: `git worktree add -b` refuses
  // a name it cannot use or one in use before it makes anything, so the
  // reason in plain words is looked for only then.
  if (!added->status.success()) {
    return std::unexpected(name_refusal(from, name).value_or(git::failure_text(*added)));
  }

  tasks.push_back(task);
  if (auto written = write_records(repo, tasks); !written) {
    // Without its record the task would be invisible: take it back.
    (void)git::run(from, {"worktree", "remove", "--force", task.path.native()});
    (void)git::run(from, {"branch", "-D", task.branch});
    return std::unexpected(std::move(written.error()));
  }
  return task;
}

Outcome<std::vector<Change>> task_changes(const Task& task) { return collect_changes(task, CountLines::Yes); }

Outcome<std::string> task_diff(const Task& task, const std::string& path) {
  auto change = changed_file(task, path);
  if (!change) return std::unexpected(std::move(change.error()));
  const git::Call call{.max_output = kMaxDiffBytes, .refresh = git::RefreshIndex::No};
  // The path goes after "--", and git reads it literally, never as a pattern.
  const Args args = change->status == "untracked"
                        ? Args{"diff", "--no-index", "--no-ext-diff", "--no-color", "--", "/dev/null", change->path}
                        : Args{"--literal-pathspecs", "diff", "--no-renames", "--no-ext-diff", "--no-color",
                               "--end-of-options", task.base_commit, "--", change->path};
  auto run = git::run(task.path, args, call);
  if (!run) return std::unexpected(std::move(run.error()));
  // --no-index answers 1 when the files differ, as diff(1) does.
  const bool differs = run->status.kind == ExitStatus::Kind::Exited && run->status.value == 1 &&
                       change->status == "untracked";
  if (!run->status.success() && !differs) return std::unexpected(git::failure_text(*run));
  if (run->out_cut) {
    return std::unexpected("差异超过 " + std::to_string(kMaxDiffBytes / (1024 * 1024)) +
                           " MiB，不在面板中显示；请在终端里用 git diff 查看");
  }
  return lossy_utf8(run->out);
}

Outcome<Merged> merge_task(const Repository& repo, const Task& task, const std::string& message) {
  if (!folder_present(task)) {
    return std::unexpected("任务的文件夹已不存在，无法合并：" + lossy_utf8(task.path.native()));
  }
  const fs::path& main = repo.main_worktree;
  // Everything that could refuse is asked before anything changes.
  auto on_branch = checked_out_branch(main);
  if (!on_branch) return std::unexpected(std::move(on_branch.error()));
  if (!*on_branch || **on_branch != task.base) {
    const std::string what = *on_branch ? "分支 " + **on_branch : std::string("分离的 HEAD");
    return std::unexpected("主工作区检出的是" + what + "，不是任务的基准分支 " + task.base + "，未合并");
  }
  auto dirty = git::output(main, {"status", "--porcelain=v2", "-z", "--untracked-files=no"});
  if (!dirty) return std::unexpected(std::move(dirty.error()));
  if (auto entries = git::parse_status_v2(*dirty); !entries || !entries->empty()) {
    std::vector<std::string> names;
    if (entries) {
      for (const auto& e : *entries) names.push_back(lossy_utf8(e.path));
    }
    return std::unexpected("主工作区有未提交的更改，未合并：" + joined(names, 5));
  }

  // What the task left uncommitted becomes one commit on its branch.
  const git::Call hooks{.time_limit = kHookTimeLimit};
  auto staged = git::run(task.path, {"add", "--all"}, hooks);
  if (!staged) return std::unexpected(std::move(staged.error()));
  if (!staged->status.success()) return std::unexpected(git::failure_text(*staged));
  auto pending = git::run(task.path, {"diff", "--cached", "--quiet"});
  if (!pending) return std::unexpected(std::move(pending.error()));
  if (!pending->status.success()) {
    const std::string text = message.empty() ? task.name : message;
    auto committed = git::run(task.path, {"commit", "--quiet", "-m", text}, hooks);
    if (!committed) return std::unexpected(std::move(committed.error()));
    if (!committed->status.success()) {
      return std::unexpected("提交任务的更改失败：" + git::failure_text(*committed));
    }
  }

  auto merged = git::run(main, {"merge", "--no-edit", "--end-of-options", task.branch}, hooks);
  if (!merged) return std::unexpected(std::move(merged.error()));
  if (!merged->status.success()) {
    const std::string words = git::failure_text(*merged);
    auto stopped = git::run(main, {"rev-parse", "--quiet", "--verify", "MERGE_HEAD"});
    if (stopped && stopped->status.success()) {
      const auto names = conflicting_files(main);
      auto aborted = git::run(main, {"merge", "--abort"});
      const bool undone = aborted && aborted->status.success();
      std::string text = "合并冲突" + std::string(undone ? "，已撤销合并（git merge --abort），主工作区保持原样" : "") +
                         "。冲突的文件：" + joined(names, 20) + "\n" + words;
      if (!undone) text += "\n撤销合并失败：" + (aborted ? git::failure_text(*aborted) : aborted.error());
      return std::unexpected(std::move(text));
    }
    return std::unexpected(words);
  }

  // From now on the task's changes are counted from what was merged, so its
  // panel shows only what it does after the merge.
  auto tasks = read_records(repo);
  auto merged_commit = commit_of(main, "HEAD");
  auto task_head = commit_of(task.path, "HEAD");
  if (task_head) {
    for (auto& t : tasks) {
      if (t.name == task.name) t.base_commit = *task_head;
    }
    (void)write_records(repo, tasks);
  }
  return Merged{task.base, merged_commit ? *merged_commit : std::string()};
}

Outcome<> discard_task(const Repository& repo, const Task& task) {
  const fs::path& main = repo.main_worktree;
  // --force: the user agreed to lose the task's uncommitted changes.
  auto removed = folder_present(task) ? git::run(main, {"worktree", "remove", "--force", task.path.native()})
                                      : git::run(main, {"worktree", "prune"});
  if (!removed) return std::unexpected(std::move(removed.error()));
  if (!removed->status.success()) return std::unexpected(git::failure_text(*removed));
  auto exists = branch_exists(main, task.name);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (*exists) {
    auto deleted = git::run(main, {"branch", "-D", "--end-of-options", task.branch});
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    if (!deleted->status.success()) return std::unexpected(git::failure_text(*deleted));
  }
  auto tasks = read_records(repo);
  std::erase_if(tasks, [&](const Task& t) { return t.name == task.name; });
  return write_records(repo, tasks);
}

Outcome<std::vector<std::string>> prune_tasks(const Repository& repo) {
  auto pruned = git::run(repo.main_worktree, {"worktree", "prune"});
  if (!pruned) return std::unexpected(std::move(pruned.error()));
  if (!pruned->status.success()) return std::unexpected(git::failure_text(*pruned));
  auto tasks = read_records(repo);
  std::vector<std::string> gone;
  std::erase_if(tasks, [&](const Task& t) {
    const bool missing = !folder_present(t);
    if (missing) gone.push_back(t.name);
    return missing;
  });
  if (!gone.empty()) {
    if (auto written = write_records(repo, tasks); !written) return std::unexpected(std::move(written.error()));
  }
  return gone;
}

}  // namespace desk::tasks

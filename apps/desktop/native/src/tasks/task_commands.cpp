/*
 * Turns each page request into calls on the tasks module and shapes the result as JSON. A command
 * first resolves the repository from the workspace folder, then, where it concerns one existing
 * task, looks that task up by name in the recorded list. No state is kept here between calls, so
 * repository and task are read afresh each time.
 */
#include "tasks/task_commands.h"

#include <utility>

#include "platform/utf8.h"
#include "tasks/tasks.h"
#include "workspace/workspace.h"

namespace desk {
namespace {

using nlohmann::ordered_json;

std::expected<tasks::Repository, std::string> workspace_repository() {
  return tasks::repository_of(get_workspace_cwd_inner());
}

ordered_json task_json(const tasks::Task& task) {
  return {{"name", task.name},
          {"branch", task.branch},
          {"path", lossy_utf8(task.path.native())},
          {"base", task.base},
          {"missing", task.missing}};
}

// Keeps zero apart from unknown: an empty untracked file gives 0, a binary one gives null.
ordered_json count_json(const std::optional<unsigned long long>& count) {
  return count ? ordered_json(*count) : ordered_json(nullptr);
}

}  // namespace

CommandResult list_tasks() {
  auto repo = DESK_TRY(workspace_repository());
  auto tasks = DESK_TRY(tasks::list_tasks(repo));
  // Starting from array() makes an empty list reach the page as [] and not null.
  ordered_json list = ordered_json::array();
  for (const auto& task : tasks) list.push_back(task_json(task));
  return list;
}

CommandResult create_task(const std::string& name) {
  auto repo = DESK_TRY(workspace_repository());
  // The folder is passed besides the repository because the task branches from the HEAD checked
  // out there, which in a linked worktree can differ from the main worktree's.
  return task_json(DESK_TRY(tasks::create_task(repo, get_workspace_cwd_inner(), name)));
}

CommandResult get_task_changes(const std::string& task) {
  auto repo = DESK_TRY(workspace_repository());
  auto found = DESK_TRY(tasks::find_task(repo, task));
  auto changes = DESK_TRY(tasks::task_changes(found));
  ordered_json list = ordered_json::array();
  for (const auto& change : changes) {
    list.push_back({{"path", lossy_utf8(change.path)},
                    {"status", change.status},
                    {"added", count_json(change.added)},
                    {"removed", count_json(change.removed)}});
  }
  return list;
}

CommandResult get_task_diff(const std::string& task, const std::string& path) {
  auto repo = DESK_TRY(workspace_repository());
  auto found = DESK_TRY(tasks::find_task(repo, task));
  return ordered_json(DESK_TRY(tasks::task_diff(found, path)));
}

CommandResult merge_task(const std::string& task, const std::string& message) {
  auto repo = DESK_TRY(workspace_repository());
  auto found = DESK_TRY(tasks::find_task(repo, task));
  auto merged = DESK_TRY(tasks::merge_task(repo, found, message));
  // The commit is an empty string when the merge succeeded but HEAD could not be read afterwards.
  return ordered_json{{"base", merged.base}, {"commit", merged.commit}};
}

CommandResult discard_task(const std::string& task) {
  auto repo = DESK_TRY(workspace_repository());
  // The lookup also succeeds for a task whose folder is gone, so such a task can still be
  // discarded.
  auto found = DESK_TRY(tasks::find_task(repo, task));
  DESK_TRY(tasks::discard_task(repo, found));
  return nullptr;
}

CommandResult prune_tasks() {
  auto repo = DESK_TRY(workspace_repository());
  return ordered_json(DESK_TRY(tasks::prune_tasks(repo)));
}

}  // namespace desk

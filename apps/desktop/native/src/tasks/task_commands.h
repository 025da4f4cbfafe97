// The task commands: each finds the workspace's repository and hands the
// owner's answer to the page as JSON, paths as text (invalid UTF-8 as
// U+FFFD).
#pragma once

#include <string>

#include "core/command_result.h"

namespace desk {

// [{name, branch, path, base, missing}], oldest first; an error in plain
// words when the workspace is in no git repository.
CommandResult list_tasks();
CommandResult create_task(const std::string& name);
// [{path, status, added, removed}]; added and removed are null for a binary file.
CommandResult get_task_changes(const std::string& task);
CommandResult get_task_diff(const std::string& task, const std::string& path);
// {base, commit}
CommandResult merge_task(const std::string& task, const std::string& message);
CommandResult discard_task(const std::string& task);
// The names of the tasks forgotten because their folders are gone.
CommandResult prune_tasks();

}  // namespace desk

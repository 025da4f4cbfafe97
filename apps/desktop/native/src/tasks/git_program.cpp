#include "tasks/git_program.h"

#include <utility>

#include "platform/utf8.h"

namespace desk::git {
namespace {

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

constexpr std::size_t kCutMargin = 64 * 1024;

std::string megabytes(std::size_t bytes) { return std::to_string(bytes / (1024 * 1024)) + " MiB"; }

}  // namespace

std::expected<Run, std::string> run(const std::filesystem::path& cwd, std::vector<std::string> args,
                                    const Call& call) {
  ProcessSpec git_run;
  git_run.program = "git";
  git_run.args = std::move(args);
  git_run.cwd = cwd;
  // Nothing may wait for a person: no pager, no editor, no credential prompt.
  git_run.extra_env = {{"GIT_PAGER", "cat"}, {"GIT_EDITOR", "true"}, {"GIT_TERMINAL_PROMPT", "0"}};
  if (call.refresh == RefreshIndex::No) git_run.extra_env.emplace_back("GIT_OPTIONAL_LOCKS", "0");
  // A longer stream keeps its start up to the limit plus a margin; the cut
  // moves back to a line end at most a few kilobytes and adds one line, so a
  // kept text longer than max_output is one that was longer, and one within
  // it was whole. stderr holds git's words for a failure, a few lines; its
  // bound only keeps a runaway hook from filling the desk's memory.
  const OutputLimit limit{call.max_output + kCutMargin, 0};
  auto finished = run_to_completion(std::move(git_run), call.time_limit, limit);
  if (!finished) return std::unexpected("无法运行 git：" + finished.error());
  const bool cut = finished->out.size() > call.max_output;
  if (cut) finished->out.resize(call.max_output);
  return Run{finished->status, std::move(finished->out), std::move(finished->err), cut};
}

std::string failure_text(const Run& run) {
  std::string words = trimmed(run.err);
  if (words.empty()) words = trimmed(run.out);
  if (words.empty()) {
    words = run.status.kind == ExitStatus::Kind::Exited
                ? "git 以状态 " + std::to_string(run.status.value) + " 结束"
                : "git 被信号 " + std::to_string(run.status.value) + " 终止";
  }
  return lossy_utf8(words);
}

std::expected<std::string, std::string> output(const std::filesystem::path& cwd,
                                               std::vector<std::string> args, const Call& call) {
  auto finished = run(cwd, std::move(args), call);
  if (!finished) return std::unexpected(std::move(finished.error()));
  if (!finished->status.success()) return std::unexpected(failure_text(*finished));
  if (finished->out_cut) {
    return std::unexpected("git 的输出超过 " + megabytes(call.max_output) + "，未读取");
  }
  return std::move(finished->out);
}

}  // namespace desk::git

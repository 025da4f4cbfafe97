// Tasks against real git repositories that each test makes, with git kept
// away from the machine's own settings.
#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "tasks/task_commands.h"
#include "workspace/workspace_commands.h"

namespace desk {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test::ScopedEnv;
using test::TempDir;
using test::read_file;
using test::write_file;

// Runs git in `dir` and gives its stdout; a failure fails the test.
std::string git(const fs::path& dir, std::vector<std::string> args) {
  // Git inherits the test's environment, so the variables that the fixture sets reach these direct
  // calls too.
  ProcessSpec git_run{.program = "git", .args = std::move(args), .cwd = dir};
  auto run = run_to_completion(git_run, std::chrono::seconds(30));
  EXPECT_TRUE(run && run->status.success()) << (run ? run->err : run.error());
  return run ? run->out : std::string();
}

std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Every file of a worktree (its .git left out) with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // Keys are paths relative to root, so two snapshots of one tree compare equal exactly when the
  // same files hold the same bytes. Empty directories leave no trace in it.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const auto relative = fs::relative(entry.path(), root);
    // Comparing the first path component skips both a .git directory with all it holds and the
    // .git file that a linked worktree has instead.
    if (*relative.begin() == ".git") continue;
    if (entry.is_regular_file()) files[relative.native()] = read_file(entry.path());
  }
  return files;
}

// A desk whose data directory, home and git settings are all inside one
// temporary directory, and a repository on "main" with one commit as its
// workspace.
class TasksTest : public ::testing::Test {
 protected:
  // The members below are initialised before this body runs, so the first git call already sees
  // the private home and settings.
  TasksTest() {
    fs::create_directories(repo_);
    // The branch is named outright because git's default depends on its version and settings, and
    // the tests expect "main".
    git(repo_, {"init", "--quiet", "--initial-branch=main"});
    write_file(repo_ / "file.txt", "one\ntwo\nthree\nfour\nfive\n");
    commit_all(repo_, "start");
    // The task commands take no directory; they act on the workspace set here, and a test that
    // needs another repository sets it again.
    EXPECT_TRUE(set_workspace_cwd(repo_.string()));
  }

  void commit_all(const fs::path& dir, const std::string& message) {
    git(dir, {"add", "--all"});
    git(dir, {"commit", "--quiet", "-m", message});
  }

  // A failed command fails the test but does not end it; the caller goes on with a null JSON
  // value.
  ordered_json ok(const CommandResult& result) {
    EXPECT_TRUE(result.has_value()) << result.error();
    return result ? *result : ordered_json();
  }

  // Gives the new task's folder, or an empty path when creation failed, which ok() has then
  // already reported.
  fs::path create(const std::string& name) {
    const auto task = ok(create_task(name));
    return task.is_object() ? fs::path(task["path"].get<std::string>()) : fs::path();
  }

  // The line feed is trimmed so that the id can be compared with the one in a command's JSON.
  std::string head(const std::string& revision) { return trimmed(git(repo_, {"rev-parse", revision})); }

  // dir_ must stay first: the members after it build their paths from it. Destruction runs in
  // reverse, so the environment is restored before the directory is removed.
  TempDir dir_;
  ScopedEnv data_{"XDG_DATA_HOME", (dir_ / "data").string()};
  ScopedEnv home_{"HOME", (dir_ / "home").string()};
  ScopedEnv config_{"XDG_CONFIG_HOME", (dir_ / "config").string()};
  ScopedEnv no_system_{"GIT_CONFIG_NOSYSTEM", "1"};
  // With no git settings to supply a name and address, commits take both from these variables;
  // author and committer are separate identities.
  ScopedEnv author_{"GIT_AUTHOR_NAME", "Task Test"};
  ScopedEnv author_mail_{"GIT_AUTHOR_EMAIL", "task@example.invalid"};
  ScopedEnv committer_{"GIT_COMMITTER_NAME", "Task Test"};
  ScopedEnv committer_mail_{"GIT_COMMITTER_EMAIL", "task@example.invalid"};
  fs::path repo_ = dir_ / "repo";
};

TEST_F(TasksTest, TwoTasksEditTheSameFileApartAndEachSeesOnlyItsOwnChange) {
  const fs::path a = create("first");
  const fs::path b = create("second");
  ASSERT_NE(a, b);
  EXPECT_FALSE(a.native().starts_with(repo_.native())) << "a task's folder lies outside the repository";
  write_file(a / "file.txt", "ONE\ntwo\nthree\nfour\nfive\n");
  write_file(b / "file.txt", "one\ntwo\nthree\nfour\nFIVE\n");
  commit_all(b, "b's own commit");  // committed and uncommitted work count alike

  // Each case holds a task, the line its diff must show, and the other task's line, which must be
  // absent.
  const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> cases = {
      {"first", {"+ONE", "+FIVE"}}, {"second", {"+FIVE", "+ONE"}}};
  for (const auto& [task, lines] : cases) {
    const auto changes = ok(get_task_changes(task));
    // Replacing one line counts as one added and one removed, so "one" becoming "ONE" gives 1 and
    // 1.
    EXPECT_EQ(changes, ordered_json::parse(
                           R"([{"path":"file.txt","status":"modified","added":1,"removed":1}])"))
        << task;
    const auto diff = ok(get_task_diff(task, "file.txt")).get<std::string>();
    EXPECT_NE(diff.find(lines.first), std::string::npos) << task << diff;
    EXPECT_EQ(diff.find(lines.second), std::string::npos) << task << diff;
  }
  EXPECT_EQ(read_file(repo_ / "file.txt"), "one\ntwo\nthree\nfour\nfive\n") << "the main worktree is untouched";

  const auto listed = ok(list_tasks());
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["branch"], "torvin/first");
  EXPECT_EQ(listed[0]["base"], "main");
  EXPECT_EQ(listed[1]["path"], b.string());
}

TEST_F(TasksTest, MergeCommitsWhatIsLeftAndLandsOnTheBaseBranch) {
  const fs::path task = create("feature");
  write_file(task / "file.txt", "one\ntwo\nthree\nfour\nfive\nsix\n");
  write_file(task / "new file.txt", "fresh\n");

  // The edit and the untracked file are both uncommitted here, so the merge has to commit them
  // first, under the given message.
  const auto merged = ok(merge_task("feature", "Add six and a new file"));
  EXPECT_EQ(merged["base"], "main");
  EXPECT_EQ(merged["commit"], head("main"));
  // main has not moved since the task began, so the merge can advance it to the task's own commit
  // and both names give one id.
  EXPECT_EQ(head("main"), head("torvin/feature")) << "a fast-forward: the task's commit is on main";
  EXPECT_EQ(trimmed(git(repo_, {"log", "-1", "--format=%s", "main"})), "Add six and a new file");
  // The files on disk in the main worktree must follow the branch, not just the branch's id.
  EXPECT_EQ(read_file(repo_ / "new file.txt"), "fresh\n");
  EXPECT_EQ(read_file(repo_ / "file.txt"), "one\ntwo\nthree\nfour\nfive\nsix\n");
  EXPECT_EQ(ok(get_task_changes("feature")), ordered_json::array()) << "merged changes are no longer pending";
}

TEST_F(TasksTest, AConflictingMergeIsUndoneAndNamesTheFiles) {
  const fs::path task = create("clash");
  write_file(task / "file.txt", "task\ntwo\nthree\nfour\nfive\n");
  write_file(repo_ / "file.txt", "main\ntwo\nthree\nfour\nfive\n");
  commit_all(repo_, "main moves on");
  // Taken after main's own commit, so that the comparison below shows what the merge attempt alone
  // left behind.
  const auto before = snapshot(repo_);
  const auto main_before = head("main");

  const auto result = merge_task("clash", "");
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("冲突"), std::string::npos) << result.error();
  EXPECT_NE(result.error().find("file.txt"), std::string::npos) << result.error();
  EXPECT_EQ(snapshot(repo_), before);
  EXPECT_EQ(head("main"), main_before);
  // Equal files are not enough: a merge could also leave staged entries or a MERGE_HEAD, which
  // would make git treat the merge as still under way.
  EXPECT_EQ(git(repo_, {"status", "--porcelain"}), "");
  EXPECT_FALSE(fs::exists(repo_ / ".git/MERGE_HEAD"));
  EXPECT_EQ(trimmed(git(repo_, {"log", "-1", "--format=%s", "torvin/clash"})), "clash")
      << "the task's work is kept, committed under its name";
}

TEST_F(TasksTest, AMainWorktreeNotReadyRefusesAndNothingChanges) {
  struct Case {
    const char* what;
    void (*prepare)(const fs::path& repo);
    const char* says;
  };
  // Each case pairs a way to spoil the main worktree with a piece of the expected error; the last
  // one expects the name of the branch that is checked out instead of main.
  const std::vector<Case> cases = {
      {"uncommitted change", [](const fs::path& r) { write_file(r / "file.txt", "mine\n"); }, "未提交"},
      {"staged change",
       [](const fs::path& r) {
         write_file(r / "staged.txt", "x\n");
         git(r, {"add", "staged.txt"});
       },
       "未提交"},
      {"another branch", [](const fs::path& r) { git(r, {"switch", "--quiet", "-c", "other"}); }, "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir scratch;
    const fs::path repo = scratch / "r";
    fs::create_directories(repo);
    git(repo, {"init", "--quiet", "--initial-branch=main"});
    write_file(repo / "file.txt", "base\n");
    commit_all(repo, "start");
    ASSERT_TRUE(set_workspace_cwd(repo.string()));
    // The case's index in the vector makes the names t0, t1 and t2. The repositories are new each
    // time, but the three rounds share the fixture's data directory.
    const std::string name = std::string("t") + std::to_string(&c - cases.data());
    const fs::path task = create(name);
    write_file(task / "task.txt", "work\n");
    // This runs after the task is created, so the task's base is still main in the case that
    // switches branches.
    c.prepare(repo);
    // Taken after the preparation, so the user's uncommitted or staged file is part of what must
    // survive.
    const auto main_files = snapshot(repo);
    const auto task_head = trimmed(git(task, {"rev-parse", "HEAD"}));

    const auto result = merge_task(name, "");
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find(c.says), std::string::npos) << result.error();
    EXPECT_EQ(snapshot(repo), main_files);
    EXPECT_EQ(trimmed(git(task, {"rev-parse", "HEAD"})), task_head) << "nothing was committed";
    // The task's file is still untracked, so the refusal came before anything was staged in the
    // task.
    EXPECT_EQ(git(task, {"status", "--porcelain"}), "?? task.txt\n");
  }
}

TEST_F(TasksTest, DiscardRemovesTheWorktreeAndTheBranch) {
  const fs::path kept = create("kept");
  const fs::path thrown = create("thrown");
  write_file(thrown / "file.txt", "lost\n");
  // A successful discard carries JSON null as its value, even though the task held uncommitted
  // work.
  EXPECT_TRUE(ok(discard_task("thrown")).is_null());
  EXPECT_FALSE(fs::exists(thrown));
  EXPECT_EQ(git(repo_, {"branch", "--list", "torvin/thrown"}), "");
  const auto listed = ok(list_tasks());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "kept");

  // A folder removed by hand is shown as such; pruning forgets the task and
  // keeps its branch.
  fs::remove_all(kept);
  EXPECT_EQ(ok(list_tasks())[0]["missing"], true);
  EXPECT_FALSE(get_task_changes("kept").has_value());
  EXPECT_EQ(ok(prune_tasks()), ordered_json::array({"kept"}));
  EXPECT_EQ(ok(list_tasks()), ordered_json::array());
  EXPECT_NE(git(repo_, {"branch", "--list", "torvin/kept"}), "");
  // The porcelain listing shows both folder and branch, so the missing word means that git's own
  // record of the worktree is gone too.
  EXPECT_EQ(git(repo_, {"worktree", "list", "--porcelain"}).find("kept"), std::string::npos);
}

TEST_F(TasksTest, PathsThatAreNotTextAreListedAndDiffed) {
  // One tracked file whose name holds a line feed, one untracked whose name
  // is not UTF-8; the page names them as text with U+FFFD.
  write_file(repo_ / "new\nline.txt", "old\n");
  commit_all(repo_, "odd name");
  const fs::path task = create("odd");
  write_file(task / "new\nline.txt", "changed\n");
  // The lone byte E9 is not valid UTF-8, and the quotes check that the name is not passed on in
  // git's quoted form.
  write_file(task / "caf\xE9 \"q\".txt", "a\nb\n");

  const auto changes = ok(get_task_changes("odd"));
  EXPECT_EQ(changes, ordered_json::parse(R"([
      {"path":"caf\uFFFD \"q\".txt","status":"untracked","added":2,"removed":0},
      {"path":"new\nline.txt","status":"modified","added":1,"removed":1}])"));
  for (const auto& change : changes) {
    // The path goes back exactly as the listing gave it, with U+FFFD in place of the raw byte, and
    // must still lead to the real file.
    const auto path = change["path"].get<std::string>();
    const auto diff = get_task_diff("odd", path);
    ASSERT_TRUE(diff.has_value()) << path << ": " << diff.error();
    EXPECT_NE(diff->get<std::string>().find("\n+"), std::string::npos) << *diff;
  }
}

TEST_F(TasksTest, ADiffPathOutsideTheTaskIsRefusedBeforeGitSeesIt) {
  const fs::path task = create("guarded");
  write_file(task / "file.txt", "changed\n");
  write_file(task / "sub" / "new.txt", "new\n");
  write_file(dir_ / "x", "outside\n");
  // Taken as an option, this path would make git diff write its output to a file; the check after
  // the loop shows that no such file appeared.
  const std::string out = (dir_ / "out.txt").string();
  // The length 9 keeps the NUL after the eight characters of "file.txt". Without it the string
  // would end at the NUL and become a valid path.
  const std::vector<std::string> refused = {"../x", (task / "file.txt").string(), "/etc/passwd", "--output=" + out,
                                            std::string("file.txt\0", 9), "", "unchanged.txt",
                                            // a folder, a pattern or git's pathspec magic never stands for a file
                                            "sub", "sub/", "*.txt", "file.tx?", ":/file.txt", ":(glob)**", "./file.txt",
                                            "sub//new.txt"};
  for (const auto& path : refused) {
    const auto diff = get_task_diff("guarded", path);
    ASSERT_FALSE(diff.has_value()) << path;
    EXPECT_NE(diff.error().find("没有改动文件"), std::string::npos) << diff.error();
  }
  EXPECT_FALSE(fs::exists(out));
  // The plain names of a tracked and an untracked change still work, so the refusals above are not
  // due to the task itself.
  for (const auto* path : {"file.txt", "sub/new.txt"}) EXPECT_TRUE(get_task_diff("guarded", path).has_value()) << path;
}

TEST_F(TasksTest, ADiffPastTheBoundIsNamedNotGiven) {
  const fs::path task = create("large");
  std::string lines;
  while (lines.size() < 3 * 1024 * 1024) lines += "a generated line of some length, over and over again\n";
  write_file(task / "generated.txt", lines);
  // The diff is larger than the file, since each added line gains a plus sign. 1900 KiB is
  // 1,945,600 bytes in about 36,700 lines of 53 bytes, so the diff comes to roughly 1,982,000
  // bytes, under the bound of 2,097,152.
  write_file(task / "file.txt", lines.substr(0, 1900 * 1024));
  const auto big = get_task_diff("large", "generated.txt");
  ASSERT_FALSE(big.has_value());
  EXPECT_NE(big.error().find("差异超过 2 MiB"), std::string::npos) << big.error();
  EXPECT_TRUE(get_task_diff("large", "file.txt").has_value()) << "a diff just within the bound is given whole";
}

TEST_F(TasksTest, NamesGitRefusesOrInUseGetAClearError) {
  create("taken");
  git(repo_, {"branch", "torvin/by-hand"});  // a branch of the name, but no task
  struct Case {
    std::string name;
    const char* says;
  };
  // The names cover empty text, forms that git does not accept in a branch, 65 characters, and two
  // names in use: one by a task, one by a bare branch.
  const std::vector<Case> cases = {
      {"", "请输入任务名"},           {"two words", "不能用作分支名"}, {"a..b", "不能用作分支名"},
      {"end.lock", "不能用作分支名"}, {"x~1", "不能用作分支名"},       {std::string(65, 'n'), "太长"},
      {"taken", "已被使用"},          {"by-hand", "已被使用"},
  };
  for (const auto& c : cases) {
    const auto result = create_task(c.name);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_NE(result.error().find(c.says), std::string::npos) << c.name << ": " << result.error();
  }
  EXPECT_EQ(ok(list_tasks()).size(), 1u);
  const auto worktrees = git(repo_, {"worktree", "list", "--porcelain"});
  // Each worktree takes four lines in this listing: path, HEAD, branch and a blank one. The main
  // worktree and "taken" make 8.
  EXPECT_EQ(std::count(worktrees.begin(), worktrees.end(), '\n'), 8) << "a refused name leaves no worktree:\n" << worktrees;
  create("with/slash");  // a branch name may hold a slash; its folder is one level
  EXPECT_EQ(ok(list_tasks()).size(), 2u);
}

TEST_F(TasksTest, AHeadOnNoBranchOrWithoutACommitIsRefusedWithNothingMade) {
  git(repo_, {"checkout", "--quiet", "--detach"});
  const fs::path empty = dir_ / "empty";
  fs::create_directories(empty);
  git(empty, {"init", "--quiet", "--initial-branch=main"});
  // The first repository has a commit but no current branch; the second has a current branch but
  // no commit. A task needs both as its starting point.
  const std::vector<std::pair<fs::path, std::string>> cases = {{repo_, "分离 HEAD"}, {empty, "还没有提交"}};
  for (const auto& [dir, says] : cases) {
    ASSERT_TRUE(set_workspace_cwd(dir.string()));
    const auto result = create_task("x");
    ASSERT_FALSE(result.has_value()) << dir;
    EXPECT_NE(result.error().find(says), std::string::npos) << result.error();
    // Listing still succeeds in both states and gives an empty list, unlike creation.
    EXPECT_EQ(ok(list_tasks()).size(), 0u) << dir;
  }
  EXPECT_EQ(trimmed(git(repo_, {"branch", "--list", "torvin/*"})), "");
}

TEST_F(TasksTest, OutsideAGitRepositoryTasksSayWhyInChineseAndOtherGitFailuresInGitsWords) {
  const fs::path plain = dir_ / "plain";
  // Git searches upwards from the folder it runs in, so the nested folder must give the same
  // answer as its parent. This relies on the temporary directory not lying inside a repository.
  fs::create_directories(plain / "deeper");
  // A ".git" file that points nowhere: git finds a repository and fails on it.
  const fs::path broken = dir_ / "broken";
  fs::create_directories(broken / "deeper");
  write_file(broken / ".git", "gitdir: " + (dir_ / "gone").string() + "\n");
  struct Where {
    fs::path dir;
    bool in_no_repository;
  };
  for (const auto& [dir, in_no_repository] :
       {Where{plain, true}, Where{plain / "deeper", true}, Where{broken / "deeper", false}}) {
    ASSERT_TRUE(set_workspace_cwd(dir.string()));
    // Both commands run before the first check, and both must fail with the same text, even though
    // list_tasks() creates nothing.
    for (const auto& result : {list_tasks(), create_task("x")}) {
      ASSERT_FALSE(result.has_value()) << dir;
      if (in_no_repository) {
        EXPECT_EQ(result.error(), "工作区不在 git 仓库中，无法新建任务") << dir;
      } else {
        EXPECT_TRUE(result.error().starts_with("无法读取工作区所在的 git 仓库：")) << result.error();
        // The path of the missing target can come only from git's message, so finding it shows
        // that the message was passed on after the Chinese prefix.
        EXPECT_NE(result.error().find((dir_ / "gone").string()), std::string::npos) << "git's own words: " << result.error();
      }
    }
  }
}

}  // namespace
}  // namespace desk

// Finding Ghostty and the script it runs.
#include <gtest/gtest.h>

#include "platform/dirs.h"
#include "support/test_support.h"
#include "terminal/ghostty.h"
#include "terminal/process_census.h"
#include "terminal/terminal_commands.h"

namespace desk {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

// Each input must come back as one single-quoted shell word. An inner quote closes the word, adds
// an escaped quote and reopens it, so it's becomes 'it'\''s'. Empty text still gives '', or the
// argument would vanish from the command line.
TEST(Ghostty, ShellQuoteMakesOneLiteralWord) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "''"},
      {"plain", "'plain'"},
      {"it's", R"('it'\''s')"},
      {"''", R"(''\'''\''')"},
      {"a b $HOME `id` \\ \"q\" *\n", "'a b $HOME `id` \\ \"q\" *\n'"},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(shell_quote(text), quoted) << text;
}

// Pins the exact text. The -- ends cd's options, so a directory starting with a dash is still read
// as a path, and && keeps the CLI from starting in the wrong place. With an interpreter given, the
// CLI path becomes its first argument.
TEST(Ghostty, ScriptChangesDirectoryMarksTheSessionAndRunsTheCli) {
  EXPECT_EQ(ghostty_script("/w s", std::nullopt, "torvin"),
            "cd -- '/w s' && export TORVIN_DESK=1 && export BRISAL_CODE_ENTRYPOINT=torvin-desk && "
            "'torvin'");
  EXPECT_EQ(ghostty_script("/w", std::string("/opt/node"), "/a/cli.js"),
            "cd -- '/w' && export TORVIN_DESK=1 && export BRISAL_CODE_ENTRYPOINT=torvin-desk && "
            "'/opt/node' '/a/cli.js'");
  EXPECT_EQ(ghostty_arguments("S"), (std::vector<std::string>{"-e", "sh", "-lc", "S"}));
}

// Runs the generated script in a real sh, so the quoting is judged by the shell and not by
// comparing strings.
TEST(Ghostty, TheScriptUsesAwkwardPathsLiterallyAndStopsWhenCdFails) {
  test::TempDir dir;
  const std::string awkward = "it's a $HOME `id` \\ dir";
  const auto work = dir / awkward;
  std::filesystem::create_directories(work);
  const auto node = dir / ("node's $PATH") / "node";
  // Prints its first argument and then becomes it, so the output proves both that this node was
  // used and which CLI path it received.
  test::write_script(node, "#!/bin/sh\nprintf 'node:%s|' \"$1\"\nexec \"$1\"\n");
  const auto cli = dir / ("cli $1 'x'") / "cli.js";
  test::write_script(
      cli, "#!/bin/sh\nprintf '%s|%s|%s' \"$(pwd)\" \"$TORVIN_DESK\" \"$BRISAL_CODE_ENTRYPOINT\"\n");

  const auto run = [](const std::string& script) {
    ProcessSpec sh;
    sh.program = "sh";
    sh.args = {"-c", script};
    return run_to_completion(sh, 15s);
  };
  auto direct = run(ghostty_script(work.string(), std::nullopt, cli.string()));
  ASSERT_TRUE(direct.has_value()) << direct.error();
  EXPECT_EQ(direct->out, work.string() + "|1|torvin-desk");

  auto through_node = run(ghostty_script(work.string(), node.string(), cli.string()));
  ASSERT_TRUE(through_node.has_value()) << through_node.error();
  EXPECT_EQ(through_node->out, "node:" + cli.string() + "|" + work.string() + "|1|torvin-desk");

  // The shell itself starts, so there is a result; the failed cd shows in its exit status, and the
  // empty output shows the CLI never ran.
  auto missing = run(ghostty_script((dir / "gone").string(), std::nullopt, cli.string()));
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->out, "");
  EXPECT_FALSE(missing->status.success());
}

TEST(Ghostty, TheResourceCopyWinsOverThePathWhichWinsOverNothing) {
  test::TempDir dir;
  const auto on_path = dir / "bin" / "ghostty";
  test::write_script(on_path, "#!/bin/sh\n");
  const auto bundled = dir / "resources" / "ghostty" / platform_tag() / "ghostty";
  test::write_script(bundled, "#!/bin/sh\n");
  test::ScopedEnv path("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
  test::RecordingApp app;
  app.resource_root = dir / "resources";

  // Looks again on each call, so the checks below see files removed in between.
  const auto info = [&] { return get_ghostty_info(app).value(); };
  EXPECT_EQ(info(), (ordered_json{{"available", true},
                                  {"path", bundled.string()},
                                  {"launchMode", "Ghostty 窗口"}}));
  std::filesystem::remove(bundled);
  EXPECT_EQ(info()["path"], on_path.string());

  // A launch keeps no handle, yet leaves no zombie once Ghostty exits.
  const auto census = test::take_census();
  EXPECT_EQ(spawn_torvin_ghostty(app, "/"), ordered_json(nullptr));
  EXPECT_EQ(test::settled_census(census), census);
  std::filesystem::remove(on_path);
  EXPECT_EQ(info(), (ordered_json{{"available", false}, {"path", nullptr}, {"launchMode", "Ghostty 窗口"}}));
  // ordered_json keeps insertion order, so this fixes the first key of the reply.
  EXPECT_EQ(info().begin().key(), "available");
  EXPECT_EQ(spawn_torvin_ghostty(app, "/").error(), "未检测到 Ghostty");
}

}  // namespace
}  // namespace desk

// Finding the CLI and Node.js, building their command lines, and turning a
// finished run into a result or an error text.
#include <gtest/gtest.h>

#include "cli/launch.h"
#include "platform/dirs.h"
#include "support/test_support.h"

namespace desk {
namespace {

namespace fs = std::filesystem;
using test::RecordingApp;
using test::ScopedEnv;
using test::TempDir;
using test::write_script;

// The test programs run from the build tree, beside the note that names the stand-in.
fs::path source_tree_cli() { return fs::path(TORVIN_DESK_SOURCE_DIR) / "bundles/torvin/dist/cli.js"; }

TEST(Launch, ActiveCliLookupOrder) {
  TempDir dir;
  write_script(dir / "resources/bin/torvin", "#!/bin/sh\n");
  fs::create_directories(dir / "dangling/bin");
  // The link exists but its target does not. The row that uses this folder expects the search to
  // go on instead of returning a path that could not be started.
  fs::create_symlink(dir / "nowhere", dir / "dangling/bin/torvin");
  ASSERT_TRUE(fs::exists(source_tree_cli())) << "builds from a checkout keep the stand-in";

  struct Case {
    const char* name;
    std::optional<std::string> torvin_bin;
    std::optional<fs::path> resources;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {"variable wins, unchecked", "/missing/torvin", dir / "resources", "/missing/torvin"},
      {"empty variable is used", "", dir / "resources", ""},
      {"resource folder's bin", std::nullopt, dir / "resources", dir / "resources/bin/torvin"},
      {"dangling link is missing", std::nullopt, dir / "dangling", source_tree_cli()},
      {"no resource directory", std::nullopt, std::nullopt, source_tree_cli()},
  };
  for (const auto& c : cases) {
    ScopedEnv bin("TORVIN_BIN", c.torvin_bin);
    RecordingApp app;
    app.resource_root = c.resources;
    EXPECT_EQ(resolve_torvin_bin(app), c.expected) << c.name;
  }
}

TEST(Launch, NodeLookupOrder) {
  TempDir dir;
  const fs::path packaged = dir / "node" / platform_tag() / "node";
  write_script(packaged, "#!/bin/sh\n");
  RecordingApp with_node;
  with_node.resource_root = dir.path();
  RecordingApp without_node;
  // This folder is never created, so no packaged runtime is found below it and the lookup falls
  // back to the bare name, left for the PATH to resolve.
  without_node.resource_root = dir / "empty";

  {
    ScopedEnv node("TORVIN_NODE_BIN", "/opt/node");
    EXPECT_EQ(resolve_node_bin(with_node), "/opt/node");
  }
  ScopedEnv node("TORVIN_NODE_BIN", std::nullopt);
  EXPECT_EQ(resolve_node_bin(with_node), packaged);
  EXPECT_EQ(resolve_node_bin(without_node), "node");
}

TEST(Launch, ScriptsWithTheJsExtensionRunThroughNode) {
  ScopedEnv node("TORVIN_NODE_BIN", "/opt/node");
  RecordingApp app;
  struct Case {
    fs::path cli;
    std::string program;
    std::vector<std::string> args;
  };
  // Only the extension of the last path component counts, and it must be exactly .js.
  // std::filesystem gives a file named .js no extension, and a folder called a.js does not matter,
  // so those rows start the file itself with no arguments.
  const std::vector<Case> cases = {
      {"/a/cli.js", "/opt/node", {"/a/cli.js"}},
      {"cli.js", "/opt/node", {"cli.js"}},
      {"/a/cli.JS", "/a/cli.JS", {}},
      {"/a/cli.mjs", "/a/cli.mjs", {}},
      {"/a/.js", "/a/.js", {}},
      {"/a.js/torvin", "/a.js/torvin", {}},
      {"torvin", "torvin", {}},
  };
  for (const auto& c : cases) {
    const ProcessSpec launch = command_for_torvin(app, c.cli);
    EXPECT_EQ(launch.program, c.program) << c.cli;
    EXPECT_EQ(launch.args, c.args) << c.cli;
    EXPECT_FALSE(launch.cwd.has_value());
    EXPECT_TRUE(launch.extra_env.empty());
  }
}

TEST(Launch, OutputToResult) {
  const ExitStatus ok{ExitStatus::Kind::Exited, 0};
  const ExitStatus failed{ExitStatus::Kind::Exited, 1};
  const ExitStatus killed{ExitStatus::Kind::Signaled, 9};
  struct Case {
    FinishedRun run;
    std::expected<std::string, std::string> expected;
  };
  // Success gives stdout, or stderr when stdout is empty; a single blank is not empty, so it wins
  // over stderr. The failed and killed runs give stdout, a line feed and stderr as the error, so
  // two empty streams still make one line feed. The byte FF is not valid UTF-8 and becomes U+FFFD,
  // encoded as EF BF BD.
  const std::vector<Case> cases = {
      {{ok, "8.28.15\n", "warn"}, "8.28.15\n"},
      {{ok, "", "only stderr\n"}, "only stderr\n"},
      {{ok, " ", "stderr"}, " "},
      {{ok, "", ""}, ""},
      {{ok, "bad \xFF byte", ""}, "bad \xEF\xBF\xBD byte"},
      {{failed, "a", "b"}, std::unexpected("a\nb")},
      {{failed, "", ""}, std::unexpected("\n")},
      {{killed, "partial\n", ""}, std::unexpected("partial\n\n")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(output_to_result(c.run), c.expected) << c.run.out << "|" << c.run.err;
  }
}

TEST(Launch, RunNodeTorvinWithFixtureClis) {
  TempDir dir;
  // printf repeats its format for each argument, so the expected text shows the script path and
  // --version arriving as two separate arguments, in that order.
  write_script(dir / "fake-node", "#!/bin/sh\nprintf 'node:%s|' \"$@\"\n");
  test::write_file(dir / "plain-file", "not a program\n");
  ScopedEnv node("TORVIN_NODE_BIN", (dir / "fake-node").string());
  struct Case {
    const char* name;
    std::string script;  // empty: no file is written
    fs::path cli;
    std::expected<std::string, std::string> expected;
  };
  // cli.js is never written: the fake runtime only prints the path it was given. The row that
  // waits for input can finish only if stdin is already at its end, since cat and read would
  // otherwise block. plain-file exists but may not be executed, hence error 13 and not 2.
  const std::vector<Case> cases = {
      {"stderr only", "printf 'v1 on stderr' >&2", dir / "stderr", "v1 on stderr"},
      {"prints nothing", "exit 0", dir / "silent", ""},
      {"exit code 1", "printf a; printf b >&2; exit 1", dir / "fails", std::unexpected("a\nb")},
      {"waits for input", "cat; read line; printf 'got eof'", dir / "reads", "got eof"},
      {"gets its argument", "printf '%s' \"$#:$1\"", dir / "args", "1:--version"},
      {"script through node", "", dir / "cli.js", "node:" + (dir / "cli.js").string() + "|node:--version|"},
      {"missing program", "", dir / "missing", std::unexpected("No such file or directory (os error 2)")},
      {"not executable", "", dir / "plain-file", std::unexpected("Permission denied (os error 13)")},
  };
  RecordingApp app;
  for (const auto& c : cases) {
    if (!c.script.empty()) write_script(c.cli, "#!/bin/sh\n" + c.script + "\n");
    EXPECT_EQ(run_node_torvin(app, c.cli, "--version", kVersionRunLimit), c.expected) << c.name;
  }
}

TEST(Launch, FindCommandPathTakesTheFirstLineOfWhich) {
  TempDir dir;
  // The fake which in bin shadows the system's, while the later entries keep cat reachable for its
  // script.
  ScopedEnv path("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
  struct Case {
    const char* name;
    std::string output;
    int code;
    std::optional<std::string> expected;
  };
  // The first line decides alone: when it is empty or blank, the path on the second line is not
  // tried. A non-zero exit code discards the output even if it holds a path.
  const std::vector<Case> cases = {
      {"plain", "/usr/local/bin/torvin\n", 0, "/usr/local/bin/torvin"},
      {"two paths, blanks and CR", "  /a/torvin \r\n/b/torvin\n", 0, "/a/torvin"},
      {"no line feed", "\t/c/torvin  ", 0, "/c/torvin"},
      {"one CR removed, the rest trimmed", "/d/torvin\r\r\n", 0, "/d/torvin"},
      {"empty output", "", 0, std::nullopt},
      {"empty first line", "\n/e/torvin\n", 0, std::nullopt},
      {"blank first line", "  \r\n", 0, std::nullopt},
      {"not found", "/f/torvin\n", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    // The output goes through a file so that its tabs, CRs and missing line feeds arrive
    // unchanged, with no shell quoting in between.
    test::write_file(dir / "output", c.output);
    // Anything but exactly one argument "torvin" would be a fault of the caller.
    write_script(dir / "bin/which",
                 "#!/bin/sh\n[ \"$#\" = 1 ] && [ \"$1\" = torvin ] || exit 7\ncat '" +
                     (dir / "output").string() + "'\nexit " + std::to_string(c.code) + "\n");
    EXPECT_EQ(find_command_path("torvin"), c.expected) << c.name;
  }
}

TEST(Launch, FindCommandPathWithTheSystemsWhich) {
  auto sh = find_command_path("sh");
  ASSERT_TRUE(sh.has_value());
  EXPECT_TRUE(fs::path(*sh).is_absolute()) << *sh;
  EXPECT_FALSE(find_command_path("torvin-desk-no-such-program").has_value());

  // With this PATH, which itself cannot be found; the caller gets no path, the same answer as for
  // an unknown program.
  ScopedEnv no_which("PATH", "/nonexistent");
  EXPECT_FALSE(find_command_path("sh").has_value());
}

}  // namespace
}  // namespace desk

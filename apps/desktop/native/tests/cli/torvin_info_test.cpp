// get_torvin_info against fixture CLIs and a loopback registry, the version
// remembered between starts, and the three maintenance runs.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <string_view>

#include "cli/cli_commands.h"
#include "cli/fixtures.h"
#include "cli/launch.h"
#include "cli/torvin_info.h"
#include "cli/version_memory.h"

namespace desk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using test::LoopbackServer;
using test::RecordingApp;
using test::ScopedEnv;
using test::TempDir;
using test::write_script;

// A machine with a fixture CLI as TORVIN_BIN and its own PATH (with `which`
// from the system, and no torvin unless a test puts one there).
class TorvinInfoTest : public ::testing::Test {
 protected:
  TorvinInfoTest()
      : torvin_bin_("TORVIN_BIN", (dir_ / "active/torvin").string()),
        path_("PATH", (dir_ / "path-bin").string() + ":/usr/bin:/bin"),
        registry_("npm_config_registry", server_.base() + "/"),
        data_home_("XDG_DATA_HOME", (dir_ / "data").string()) {
    fs::create_directories(dir_ / "path-bin");
    active_cli("printf '8.28.15\\n'");
  }

  void active_cli(const std::string& body) {
    write_script(dir_ / "active/torvin", "#!/bin/sh\n" + body + "\n");
  }
  void installed_cli(const std::string& body) {
    write_script(dir_ / "path-bin/torvin", "#!/bin/sh\n" + body + "\n");
  }
  ordered_json info(std::chrono::milliseconds limit = 30s) {
    return gather_torvin_info(app_, HttpLimits{.total = limit});
  }

  // The order matters: members are initialised as declared, and the variables below take their
  // values from dir_ and server_. They are also destroyed first, while the directory and the
  // server they point at still exist.
  TempDir dir_;
  LoopbackServer server_;
  RecordingApp app_;
  ScopedEnv torvin_bin_, path_, registry_, data_home_;
};

TEST_F(TorvinInfoTest, RegistryAnswers) {
  // The reply's parts stay plain values here: GCC 12 takes strings built
  // inside a table of nested aggregates for uninitialised (a false
  // -Wmaybe-uninitialized in the release build).
  enum class Length { Given, Chunked };
  struct Case {
    const char* name;
    int status;
    std::string_view body;
    Length length;
    ordered_json npm_latest;
    bool update_available;
  };
  // Valid JSON with a usable version and 5 << 20 = 5242880 bytes of padding, so size alone can
  // make the reply count as none. It must outlive the table, whose rows only hold views into it.
  const std::string padded = R"({"version":"9.9.9","pad":")" + std::string(5 << 20, 'x') + "\"}";
  // updateAvailable tests for a difference, not for a newer version: 8.0.0 against the CLI's
  // 8.28.15 offers an update, and so does the same number with blanks around it. A reply without a
  // string as its version gives null and no update. The chunked row announces no length, so the
  // cap has to hold while the body is being read.
  const Case cases[] = {
      {"same version", 200, R"({"version":"8.28.15"})", Length::Given, "8.28.15", false},
      {"older version", 200, R"({"version":"8.0.0"})", Length::Given, "8.0.0", true},
      {"untrimmed", 200, R"({"version":" 8.28.15 "})", Length::Given, " 8.28.15 ", true},
      {"status not looked at", 500, R"({"version":"9.0.0"})", Length::Given, "9.0.0", true},
      {"error with JSON body", 404, R"({"error":"Not found"})", Length::Given, nullptr, false},
      {"version not a string", 200, R"({"version":9})", Length::Given, nullptr, false},
      {"not JSON", 200, "<html>busy</html>", Length::Given, nullptr, false},
      {"array", 200, R"(["8.28.15"])", Length::Given, nullptr, false},
      {"over the cap", 200, padded, Length::Given, nullptr, false},
      {"over the cap, no length", 200, padded, Length::Chunked, nullptr, false},
  };
  for (const auto& c : cases) {
    server_.answer("/torvin/latest", {c.status, std::string(c.body), c.length == Length::Chunked});
    const ordered_json got = info();
    EXPECT_EQ(got["npmLatest"], c.npm_latest) << c.name;
    EXPECT_EQ(got["updateAvailable"], c.update_available) << c.name;
    EXPECT_EQ(got["bundledVersion"], "8.28.15") << c.name;
  }
  // The registry variable ends in a slash, which must not be doubled in the request path.
  for (const auto& path : server_.requested()) EXPECT_EQ(path, "/torvin/latest");
}

TEST_F(TorvinInfoTest, NoRegistryOrNoAnswer) {
  {
    ScopedEnv none("npm_config_registry", "");
    const ordered_json got = info();
    EXPECT_EQ(got["npmLatest"], nullptr);
    EXPECT_TRUE(server_.requested().empty());
  }
  test::SilentServer silent;
  ScopedEnv unanswered("npm_config_registry", silent.base());
  const auto start = std::chrono::steady_clock::now();
  // The 300 ms limit has to end the wait. The bound of 10 s leaves room for running the CLI on a
  // slow machine, yet stays below the 30 s that info() allows by default. A registry that does not
  // answer must not cost the reply its CLI version.
  const ordered_json got = info(300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(got["npmLatest"], nullptr);
  EXPECT_EQ(got["updateAvailable"], false);
  EXPECT_EQ(got["bundledVersion"], "8.28.15");
}

TEST_F(TorvinInfoTest, ActiveCliVersionAndSource) {
  struct Case {
    const char* name;
    std::string script;  // empty: the active CLI is missing
    std::string bundled;
    bool known;
  };
  // The registry has another version: an update is offered only against a
  // version the CLI told, never against the fallback.
  server_.answer("/torvin/latest", {200, R"({"version":"9.0.0"})"});
  // A successful run that prints nothing keeps its empty version, with versionKnown false. A
  // failed or missing CLI gives the fallback 8.28.15 instead; the 9.9.9 printed before exit code 2
  // is dropped.
  const std::vector<Case> cases = {
      {"trimmed", "printf '  8.1.0 \\n\\n'", "8.1.0", true},
      {"stderr when stdout is empty", "printf '7.0.0\\n' >&2", "7.0.0", true},
      {"prints nothing", "exit 0", "", false},
      {"fails", "printf '9.9.9'; exit 2", "8.28.15", false},
      {"missing", "", "8.28.15", false},
  };
  for (const auto& c : cases) {
    // Removed first so that the row without a script really has no CLI, rather than the one from
    // the row before.
    fs::remove(dir_ / "active/torvin");
    if (!c.script.empty()) active_cli(c.script);
    const ordered_json got = info();
    EXPECT_EQ(got["bundledVersion"], c.bundled) << c.name;
    EXPECT_EQ(got["versionKnown"], c.known) << c.name;
    // The registry's 9.0.0 differs from each version in the table, so the update flag must follow
    // versionKnown exactly.
    EXPECT_EQ(got["updateAvailable"], c.known) << c.name;
    EXPECT_EQ(got["path"], (dir_ / "active/torvin").string()) << c.name;
    EXPECT_EQ(got["activeSource"], "TORVIN_BIN 指定") << c.name;
  }

  ScopedEnv unset("TORVIN_BIN", std::nullopt);
  const ordered_json bundled = info();
  EXPECT_EQ(bundled["activeSource"], "Desk 捆绑");
  EXPECT_EQ(bundled["path"], resolve_torvin_bin(app_).string());
}

TEST_F(TorvinInfoTest, CopyOnThePath) {
  {
    const ordered_json got = info();
    EXPECT_EQ(got["installedAvailable"], false);
    EXPECT_EQ(got["installedVersion"], nullptr);
    EXPECT_EQ(got["installedPath"], nullptr);
  }
  struct Case {
    const char* name;
    std::string script;
    ordered_json version;
  };
  // Finding the file and learning its version are separate: installedAvailable and installedPath
  // hold even when the run fails or prints only blanks, and the version is then null. Unlike the
  // active CLI, this copy gets no fallback version.
  const std::vector<Case> cases = {
      {"prints its version", "printf ' 8.30.0\\n'", "8.30.0"},
      {"stderr only", "printf '8.31.0' >&2", "8.31.0"},
      {"prints blanks", "printf '  \\n'", nullptr},
      {"fails", "printf '8.32.0'; exit 1", nullptr},
  };
  for (const auto& c : cases) {
    installed_cli(c.script);
    const ordered_json got = info();
    EXPECT_EQ(got["installedAvailable"], true) << c.name;
    EXPECT_EQ(got["installedPath"], (dir_ / "path-bin/torvin").string()) << c.name;
    EXPECT_EQ(got["installedVersion"], c.version) << c.name;
  }
}

TEST_F(TorvinInfoTest, ReplyThroughTheHeadlessHostKeepsTheMemberOrder) {
  server_.answer("/torvin/latest", {200, R"({"version":"8.29.0"})"});
  installed_cli("printf '8.29.0\\n'");
  const auto lines = test::invoke_raw_lines(
      dir_.path(), {R"({"id":1,"cmd":"get_torvin_info"})"},
      {{"TORVIN_BIN", (dir_ / "active/torvin").string()},
       {"PATH", (dir_ / "path-bin").string() + ":/usr/bin:/bin"},
       {"npm_config_registry", server_.base()}});
  // ordered_json keeps its members in the order written here and dump() prints them that way, so
  // the text comparison below fails on a member that is moved, added or lacking.
  ordered_json expected = {
      {"id", 1},
      {"ok", true},
      {"value",
       {{"bundledVersion", "8.28.15"},
        {"path", (dir_ / "active/torvin").string()},
        {"npmLatest", "8.29.0"},
        {"updateAvailable", true},
        {"installedAvailable", true},
        {"installedVersion", "8.29.0"},
        {"installedPath", (dir_ / "path-bin/torvin").string()},
        {"activeSource", "TORVIN_BIN 指定"},
        {"versionKnown", true}}}};
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], expected.dump());
}

// The start load's version comes from memory while the files it was printed
// by are the same ones; any change to them, or a memory that is damaged or
// made for other files, costs a run, and the run is remembered.
TEST_F(TorvinInfoTest, RememberedVersion) {
  // Each run of the active CLI appends one line to this file, which tells a real run from an
  // answer out of memory when both give the same version.
  const fs::path runs = dir_ / "runs";
  auto cli_printing = [&](const std::string& version) {
    return "echo run >> '" + runs.string() + "'; printf '" + version + "\\n'";
  };
  auto run_count = [&] {
    std::ifstream in(runs);
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);) ++count;
    return count;
  };
  auto memory = [] { return version_memory_path(); };
  active_cli(cli_printing("8.1.0"));

  struct Step {
    const char* name;
    std::function<void()> before;
    VersionSource source;
    std::string version;
    bool remembered;
  };
  // The steps run in order, and each builds on the CLI and the memory left by those before it.
  // Writing the same bytes again still costs a run, so the key cannot rest on content alone. The
  // failing CLI yields the fallback 8.28.15 twice, with a run each time, because its failure was
  // not stored.
  const std::vector<Step> steps = {
      {"nothing remembered yet: a run", [] {}, VersionSource::Remembered, "8.1.0", false},
      {"the same files: from memory", [] {}, VersionSource::Remembered, "8.1.0", true},
      {"get_torvin_info always runs", [] {}, VersionSource::Run, "8.1.0", false},
      {"the CLI replaced", [&] { active_cli(cli_printing("8.2.0")); }, VersionSource::Remembered,
       "8.2.0", false},
      {"then remembered", [] {}, VersionSource::Remembered, "8.2.0", true},
      {"the same bytes written again",
       [&] { active_cli(cli_printing("8.2.0")); }, VersionSource::Remembered, "8.2.0", false},
      {"damaged memory", [&] { test::write_file(memory(), "{\"key\": "); },
       VersionSource::Remembered, "8.2.0", false},
      {"memory rewritten after the run", [] {}, VersionSource::Remembered, "8.2.0", true},
      {"memory made for another program",
       [&] {
         // This memory is well formed and its key is a real one, but for a different file. If the
         // key were not compared with the active CLI's, 0.0.0-other would show up as the version.
         const fs::path other = dir_ / "other/torvin";
         write_script(other, "#!/bin/sh\necho other >> '" + runs.string() + "'\n");
         test::write_file(memory(), nlohmann::json{{"key", *version_key(app_, other)},
                                                   {"version", "0.0.0-other"}}.dump());
       },
       VersionSource::Remembered, "8.2.0", false},
      {"a version that is no short text",
       [&] {
         // The key matches the active CLI here, so the 300 characters of the version are the only
         // ground for refusing the memory.
         auto key = *version_key(app_, dir_ / "active/torvin");
         test::write_file(memory(), nlohmann::json{{"key", key}, {"version", std::string(300, '9')}}.dump());
       },
       VersionSource::Remembered, "8.2.0", false},
      {"a failed run is not remembered",
       [&] { active_cli("echo run >> '" + runs.string() + "'; exit 3"); }, VersionSource::Remembered,
       "8.28.15", false},
      {"so the next start runs again", [] {}, VersionSource::Remembered, "8.28.15", false},
  };
  for (const Step& step : steps) {
    step.before();
    const std::size_t runs_before = run_count();
    const ordered_json got = gather_torvin_info(app_, HttpLimits{}, step.source);
    EXPECT_EQ(got["bundledVersion"], step.version) << step.name;
    // The file only grows, so the unsigned difference cannot wrap. A step that is not remembered
    // must cost exactly one run, not merely at least one.
    EXPECT_EQ(run_count() - runs_before, step.remembered ? 0u : 1u) << step.name;
    if (step.source == VersionSource::Remembered) {
      EXPECT_EQ(got["versionRemembered"], step.remembered) << step.name;
    } else {
      // The member is present only when the caller allowed an answer from memory; after a forced
      // run it is absent, not false.
      EXPECT_FALSE(got.contains("versionRemembered")) << step.name;
    }
  }
  // The memory's own program never ran: it only ever names files.
  std::ifstream in(runs);
  for (std::string line; std::getline(in, line);) EXPECT_EQ(line, "run");
}

// A script run by Node.js is remembered together with the runtime that ran it.
TEST_F(TorvinInfoTest, RememberedVersionFollowsTheRuntime) {
  const fs::path runs = dir_ / "runs";
  // The .js extension makes the CLI run through the fake runtime, which ignores the script's
  // content and prints its own version. The version can therefore change while the script stays
  // the same.
  write_script(dir_ / "cli.js", "// a script\n");
  auto node_printing = [&](const std::string& version) {
    write_script(dir_ / "node-bin/node",
                 "#!/bin/sh\necho run >> '" + runs.string() + "'\nprintf '" + version + "\\n'\n");
  };
  node_printing("20.0.0");
  ScopedEnv cli("TORVIN_BIN", (dir_ / "cli.js").string());
  ScopedEnv node("TORVIN_NODE_BIN", (dir_ / "node-bin/node").string());
  auto version = [&] {
    return gather_torvin_info(app_, HttpLimits{}, VersionSource::Remembered)["bundledVersion"];
  };
  EXPECT_EQ(version(), "20.0.0");
  EXPECT_EQ(version(), "20.0.0");
  node_printing("22.0.0");
  EXPECT_EQ(version(), "22.0.0");
  {
    // The same runtime reached through the PATH instead of by its full name.
    ScopedEnv bare("TORVIN_NODE_BIN", "node");
    // The bare name leads to the same file by way of this PATH, so the memory written under the
    // full name must still fit and no further run is made.
    ScopedEnv path("PATH", (dir_ / "node-bin").string() + ":/usr/bin:/bin");
    EXPECT_EQ(version(), "22.0.0");
  }
  std::ifstream in(runs);
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) ++count;
  // Four lookups, two runs: the first one and the one after the runtime was replaced. The second
  // and the last come from memory.
  EXPECT_EQ(count, 2u);
}

TEST(Maintenance, RunsTheActiveCliWithOneArgument) {
  TempDir dir;
  // Any number of arguments other than one ends with code 9. The repair branch reads its input to
  // the end before it prints, so it would hang on a stdin left open.
  write_script(dir / "torvin",
               "#!/bin/sh\n"
               "[ \"$#\" = 1 ] || exit 9\n"
               "case \"$1\" in\n"
               "  doctor) printf 'checking\\n'; printf 'node missing' >&2; exit 1;;\n"
               "  repair) cat; printf 'repaired\\n'; printf 'note' >&2;;\n"
               "  update) printf 'updated to 8.30.0' >&2;;\n"
               "esac\n");
  ScopedEnv bin("TORVIN_BIN", (dir / "torvin").string());
  RecordingApp app;
  // The error joins both streams with a line feed; stdout already ends in one here, which gives
  // the empty line. The repair run has stdout, so its stderr is dropped, while update prints only
  // to stderr and that becomes the result.
  EXPECT_EQ(run_torvin_doctor(app), std::unexpected(std::string("checking\n\nnode missing")));
  EXPECT_EQ(run_torvin_repair(app), ordered_json("repaired\n"));
  EXPECT_EQ(run_torvin_update(app), ordered_json("updated to 8.30.0"));

  ScopedEnv missing("TORVIN_BIN", (dir / "missing").string());
  EXPECT_EQ(run_torvin_doctor(app), std::unexpected(std::string("No such file or directory (os error 2)")));
}

TEST(Maintenance, AFloodOfOutputKeepsItsStartAndItsEnd) {
  // A CLI that logs without end would otherwise fill the desk's memory, and
  // the page would lay the whole text out before it could answer again.
  TempDir dir;
  // A log line has 18 bytes with its line feed, and 50000000 is not a multiple of that: 2777777
  // lines leave 14 bytes, so head cuts the last line short. The bare echo ends that piece and puts
  // the closing word on a line of its own.
  write_script(dir / "torvin",
               "#!/bin/sh\n"
               "echo first; yes 'a line of the log' | head -c 50000000; echo; echo last\n");
  ScopedEnv bin("TORVIN_BIN", (dir / "torvin").string());
  RecordingApp app;
  const auto report = run_torvin_repair(app);
  ASSERT_TRUE(report.has_value()) << report.error();
  const std::string text = report->get<std::string>();
  // The 64 bytes are room for the mark that stands in place of the part left out.
  EXPECT_LE(text.size(), kCliOutputLimit.head + kCliOutputLimit.tail + 64);
  EXPECT_TRUE(text.starts_with("first\na line of the log\n"));
  EXPECT_TRUE(text.ends_with("\nlast\n"));
  // A whole log line follows the mark, so the kept end starts at the beginning of a line and not
  // inside one.
  EXPECT_NE(text.find("字节）…\na line of the log\n"), std::string::npos);
}

}  // namespace
}  // namespace desk

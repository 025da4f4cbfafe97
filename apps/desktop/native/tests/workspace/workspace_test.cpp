// The remembered workspace directory and its bounded listing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "workspace/workspace.h"
#include "workspace/workspace_commands.h"

namespace desk {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

// A desk whose data directory and home are inside one temporary directory.
class WorkspaceTest : public ::testing::Test {
 protected:
  WorkspaceTest()
      : data_("XDG_DATA_HOME", (dir_ / "data").string()), home_("HOME", (dir_ / "home").string()) {}

  // Tests write this file directly to plant a stored state and read it back to check the exact
  // text that was saved.
  fs::path document() const { return dir_ / "data/Torvin Desk/workspace.json"; }
  fs::path ws(const fs::path& relative = {}) const { return dir_ / "ws" / relative; }
  // The assertion returns from this helper only, so after a failure the calling test runs on with
  // the earlier workspace.
  void use_workspace(const fs::path& root) { ASSERT_TRUE(set_workspace_cwd(root.string())); }
  // Without a depth the listing uses its own default, which behaves as 2 in the depth test. A
  // failed listing is recorded as a test failure and returned as an empty vector.
  std::vector<std::string> listing(std::optional<std::uint32_t> depth = std::nullopt) {
    auto result = list_workspace_files(depth);
    EXPECT_TRUE(result.has_value()) << result.error();
    return result ? result->get<std::vector<std::string>>() : std::vector<std::string>{};
  }

  // dir_ must stay declared before the two environment guards: members are built in declaration
  // order, and the guards' paths are made from it. They are also destroyed before the directory
  // is.
  TempDir dir_;
  ScopedEnv data_, home_;
};

TEST_F(WorkspaceTest, StoredDirectoryOrHome) {
  const std::string home = (dir_ / "home").string();
  // Nothing has created the home directory here; its path is returned without having to exist.
  EXPECT_EQ(get_workspace_cwd(), ordered_json(home)) << "no document";
  struct Case {
    const char* document;
    std::string expected;
  };
  // A string is returned as it was stored, spaces and missing directories included. A number, a
  // document that is not an object, and JSON cut short all lead to home instead of an error.
  const std::vector<Case> cases = {
      {R"({"cwd": "/not/there"})", "/not/there"},
      {R"({"cwd": ""})", ""},
      {R"({"cwd": " /spaced/ ", "other": 1})", " /spaced/ "},
      {R"({"cwd": 5})", home},
      {R"(["/in/an/array"])", home},
      {R"({"cwd": "/x")", home},
  };
  for (const auto& c : cases) {
    write_file(document(), c.document);
    EXPECT_EQ(get_workspace_cwd(), ordered_json(c.expected)) << c.document;
  }
}

TEST_F(WorkspaceTest, SetStoresTheTextAsGivenAndDropsOtherMembers) {
  write_file(document(), R"({"cwd": "/old", "hand_edited": true})");
  // Each set writes the whole document anew, so hand_edited is gone after the first round. The
  // file is indented by two spaces and has no newline at its end.
  for (const std::string cwd : {"/does/not/exist", "", "相对/路径 "}) {
    ASSERT_EQ(set_workspace_cwd(cwd), ordered_json(nullptr));
    EXPECT_EQ(get_workspace_cwd(), ordered_json(cwd));
    EXPECT_EQ(test::read_file(document()), "{\n  \"cwd\": \"" + cwd + "\"\n}");
  }

  // The data home now names a regular file, so no directory can be made below it and the save must
  // fail. Only the form of the system error is checked, not its number.
  ScopedEnv unwritable("XDG_DATA_HOME", (dir_ / "data/Torvin Desk/workspace.json").string());
  const auto failed = set_workspace_cwd("/x");
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().find("(os error "), std::string::npos) << failed.error();
}

TEST_F(WorkspaceTest, SkipsHiddenBuildAndDependencyFolders) {
  write_file(ws("src/main.rs"), "fn main() {}\n");
  write_file(ws(".git/config"), "");
  write_file(ws("node_modules/a/index.js"), "");
  write_file(ws("target/debug/app"), "");
  use_workspace(ws());
  // The exact order can be compared because the root has one visible entry, and a directory comes
  // before its content.
  EXPECT_EQ(listing(), (std::vector<std::string>{"src", "src/main.rs"}));

  // Only the exact names are skipped; a trailing slash on the root changes nothing.
  write_file(ws("Target/x"), "");
  use_workspace(ws().string() + "/");
  const auto entries = listing();
  // Several entries now share the root and their order is up to the file system, so they are
  // compared as sets. Target beside target needs a file system that tells case apart.
  EXPECT_EQ(std::set<std::string>(entries.begin(), entries.end()),
            (std::set<std::string>{"src", "src/main.rs", "Target", "Target/x"}));
}

TEST_F(WorkspaceTest, DepthCountsLevelsBelowTheRoot) {
  write_file(ws("a/b/c/d.txt"), "");
  use_workspace(ws());
  struct Case {
    std::optional<std::uint32_t> depth;
    std::vector<std::string> expected;
  };
  // Depth 0 lists the root's own entries, and each further level adds one path part: depth 1
  // reaches a/b, depth 3 reaches a/b/c/d.txt. No depth gives the same as 2.
  const std::vector<Case> cases = {
      {0, {"a"}},
      {1, {"a", "a/b"}},
      {std::nullopt, {"a", "a/b", "a/b/c"}},
      {3, {"a", "a/b", "a/b/c", "a/b/c/d.txt"}},
  };
  for (const auto& c : cases) EXPECT_EQ(listing(c.depth), c.expected) << c.depth.value_or(99);
}

TEST_F(WorkspaceTest, AtMostTwoHundredEntriesPerDirectoryHiddenOnesIncluded) {
  for (int i = 0; i < 250; ++i) write_file(ws("many/f" + std::to_string(i)), "");
  // mixed holds 250 entries, 150 of them hidden. Hidden names use up the 200 as well, so between
  // 50 and 100 visible ones are left, depending on the directory's order.
  for (int i = 0; i < 150; ++i) write_file(ws("mixed/.h" + std::to_string(i)), "");
  for (int i = 0; i < 100; ++i) write_file(ws("mixed/v" + std::to_string(i)), "");

  use_workspace(ws("many"));
  EXPECT_EQ(listing().size(), 200u);

  // The first 200 names the system returns are looked at, hidden or not.
  std::vector<std::string> expected;
  // This repeats the rule with a plain iterator, relying on an unchanged directory being read in
  // the same order twice. The break comes at entry 201, after 200 were looked at.
  int seen = 0;
  for (const auto& entry : fs::directory_iterator(ws("mixed"))) {
    if (seen++ == 200) break;
    const std::string name = entry.path().filename().string();
    if (!name.starts_with('.')) expected.push_back(name);
  }
  use_workspace(ws("mixed"));
  EXPECT_EQ(listing(), expected);
}

// How many listed paths end in `/name` (or are `name`).
std::size_t count_named(const std::vector<std::string>& entries, const std::string& name) {
  // The slash keeps a name from matching the tail of a longer one: b matches a/b but not a/web.
  return std::ranges::count_if(entries, [&](const std::string& e) {
    return e == name || e.ends_with("/" + name);
  });
}

TEST_F(WorkspaceTest, FollowsLinksToDirectoriesUntilTheDepthRunsOut) {
  write_file(ws("real/f"), "");
  // A relative target is resolved from the folder that holds the link, so real means the sibling
  // folder.
  fs::create_directory_symlink("real", ws("link"));
  fs::create_symlink("nowhere", ws("dangling"));
  use_workspace(ws());
  // The folder's content comes once, under whichever name the system
  // returns first.
  const auto entries = listing(1);
  // The four are real, link, dangling and a single f, either real/f or link/f. The dangling link
  // is listed and doesn't fail the listing.
  EXPECT_EQ(entries.size(), 4u);
  EXPECT_EQ(std::set<std::string>(entries.begin(), entries.end()).count("dangling"), 1u);
  EXPECT_EQ(count_named(entries, "f"), 1u);

  write_file(ws("outside/g"), "");
  fs::create_directories(ws("inside"));
  // The target lies outside the workspace root. It is followed all the same, and its content is
  // listed under the link's name.
  fs::create_directory_symlink(ws("outside"), ws("inside/there"));
  use_workspace(ws("inside"));
  EXPECT_EQ(listing(), (std::vector<std::string>{"there", "there/g"}));
  EXPECT_EQ(listing(0), (std::vector<std::string>{"there"}));
}

// A directory is walked once in the whole listing, whatever leads to it
// again: links back to an ancestor, or several links to one folder.
TEST_F(WorkspaceTest, EveryDirectoryIsWalkedOnce) {
  write_file(ws("folder/f1"), "");
  write_file(ws("folder/f2"), "");
  fs::create_directory_symlink("folder", ws("l1"));
  fs::create_directory_symlink(ws("folder"), ws("l2"));
  // This link, a/up and a/b/top all lead back to the root, which is already walked, so they are
  // listed but not entered.
  fs::create_directory_symlink("..", ws("folder/up"));
  fs::create_directories(ws("a/b"));
  fs::create_directory_symlink("..", ws("a/up"));
  fs::create_directory_symlink("../..", ws("a/b/top"));
  use_workspace(ws());
  // The depth is far beyond the tree, so it is the record of walked directories that must end the
  // walk, not the depth.
  const auto entries = listing(40);
  EXPECT_EQ(std::set<std::string>(entries.begin(), entries.end()).size(), entries.size());
  // up is left out because two different links have that name, one in folder and one in a.
  for (const char* name : {"f1", "f2", "b", "top"}) EXPECT_EQ(count_named(entries, name), 1u) << name;
  // folder, l1, l2 and a; f1, f2 and up once; a/up, a/b and a/b/top.
  EXPECT_EQ(entries.size(), 10u) << testing::PrintToString(entries);
}

// 200 links to a folder of 200 links to a folder of 200 files: eight million
// paths if every link were walked, 600 when each folder is walked once.
TEST_F(WorkspaceTest, ATreeOfLinksToOneFolderIsListedOnce) {
  write_file(dir_ / "files" / "0", "");
  for (int i = 1; i < 200; ++i) write_file(dir_ / "files" / std::to_string(i), "");
  fs::create_directories(dir_ / "links");
  fs::create_directories(ws());
  for (int i = 0; i < 200; ++i) {
    fs::create_directory_symlink(dir_ / "files", dir_ / "links" / std::to_string(i));
    fs::create_directory_symlink(dir_ / "links", ws(std::to_string(i)));
  }
  use_workspace(ws());
  // The 600 are 200 links in the root, 200 in links and 200 files. The files sit at depth 2, just
  // within the default.
  const auto entries = listing();
  EXPECT_EQ(entries.size(), 600u);
  EXPECT_EQ(std::set<std::string>(entries.begin(), entries.end()).size(), 600u);
}

// A workspace past the total bound: the listing holds the first paths up to
// it, then one entry more that says it was cut.
TEST_F(WorkspaceTest, TheListingStopsAtItsBoundAndSaysSo) {
  // The division rounds down, so one folder more always takes the file count past the bound. Each
  // folder holds 200 files, the most a single directory may contribute.
  const std::size_t folders = kMaxListedEntries / 200 + 1;
  for (std::size_t d = 0; d < folders; ++d) {
    for (int f = 0; f < 200; ++f) {
      write_file(ws("d" + std::to_string(d)) / std::to_string(f), "");
    }
  }
  use_workspace(ws());
  const auto entries = listing();
  ASSERT_EQ(entries.size(), kMaxListedEntries + 1);
  EXPECT_EQ(entries.back(), kListingCutText);
  // The last entry is the notice and not a path, so it is kept out of the count.
  EXPECT_EQ(std::set<std::string>(entries.begin(), entries.end() - 1).size(), kMaxListedEntries);

  // The inner function takes the depth and the bound as arguments and reports the cut as a flag;
  // its paths hold no notice entry.
  auto small = list_directory_entries(ws(), 2, 3);
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->paths.size(), 3u);
  EXPECT_TRUE(small->cut);
  auto whole = list_directory_entries(ws("d0"), 2, 200);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->paths.size(), 200u);
  EXPECT_FALSE(whole->cut) << "exactly the bound is not cut";
}

TEST_F(WorkspaceTest, ARootWithNulIsRefusedWhenSet) {
  use_workspace(ws());
  // The length is given because a plain C string would end at the NUL after /tmp. Error 22 is
  // EINVAL, and the refusal must leave the earlier workspace stored.
  const auto refused = set_workspace_cwd(std::string("/tmp\0/elsewhere", 16));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("(os error 22)"), std::string::npos) << refused.error();
  EXPECT_EQ(get_workspace_cwd(), ordered_json(ws().string()));
}

TEST_F(WorkspaceTest, InvalidUtf8NamesAreReplaced) {
  // The byte 0xFF can't occur in UTF-8, and JSON text has to be UTF-8. It comes out as U+FFFD, the
  // bytes EF BF BD, so the listed name no longer opens the file.
  write_file(ws("bad\xFFname"), "");
  use_workspace(ws());
  EXPECT_EQ(listing(), (std::vector<std::string>{"bad\xEF\xBF\xBDname"}));
}

TEST_F(WorkspaceTest, AnyDirectoryThatCannotBeOpenedFailsTheWholeListing) {
  // Setting a missing directory succeeds; the error comes only when it is listed.
  use_workspace(ws("missing"));
  EXPECT_EQ(list_workspace_files(2), std::unexpected(std::string("No such file or directory (os error 2)")));
  write_file(ws("file"), "");
  use_workspace(ws("file"));
  EXPECT_EQ(list_workspace_files(2), std::unexpected(std::string("Not a directory (os error 20)")));

  // Deep down: a chain of directories whose full path outgrows PATH_MAX, so
  // opening the deepest fails after many entries were gathered.
  fs::create_directories(ws("deep"));
  // The chain is built relative to an open descriptor, since its full path would be too long to
  // pass to a single call.
  int parent = ::open(ws("deep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(parent, 0);
  const std::string long_name(200, 'd');
  // 25 levels of 201 bytes, slash included, make 5025 bytes, past Linux's PATH_MAX of 4096, while
  // each name stays below the usual limit of 255.
  for (int level = 0; level < 25; ++level) {
    ASSERT_EQ(::mkdirat(parent, long_name.c_str(), 0755), 0);
    const int child = ::openat(parent, long_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(parent);
    // The old parent is closed once the child is open, so no more than two of these descriptors
    // are open at a time.
    parent = child;
    ASSERT_GE(parent, 0);
  }
  ::close(parent);
  use_workspace(ws("deep"));
  // A depth of 30 is more than the 25 levels, so the walk can't stop early and miss the failure.
  EXPECT_EQ(list_workspace_files(30), std::unexpected(std::string("File name too long (os error 36)")));
  // The system's rm removes a tree deeper than PATH_MAX; the fixture's own cleanup cannot.
  ProcessSpec rm{.program = "rm", .args = {"-rf", ws("deep").string()}};
  ASSERT_TRUE(run_to_completion(rm, std::chrono::seconds(30)).has_value());
}

TEST_F(WorkspaceTest, AnUnreadableSubdirectoryFailsTheListing) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
  write_file(ws("locked/inner/f"), "");
  // The parent can still name inner, but opening it fails, and the error replaces the entries
  // already found.
  fs::permissions(ws("locked/inner"), fs::perms::none);
  use_workspace(ws("locked"));
  EXPECT_EQ(list_workspace_files(2), std::unexpected(std::string("Permission denied (os error 13)")));
  // The permissions are given back so that the temporary directory can be cleared. The check above
  // is an EXPECT, so this line runs even when it fails.
  fs::permissions(ws("locked/inner"), fs::perms::owner_all);
}

TEST_F(WorkspaceTest, CommandsThroughTheHeadlessHost) {
  write_file(ws("src/lib.rs"), "");
  // The host is given its own environment, pointing at the same directories as the fixture.
  test::InvokeHost host({{"XDG_DATA_HOME", (dir_ / "data").string()},
                         {"HOME", (dir_ / "home").string()}});
  EXPECT_EQ(host.call("get_workspace_cwd")["value"], (dir_ / "home").string());
  // The expected ids count the calls made so far: this is the second and the last one below is the
  // seventh. A call added in between shifts them.
  EXPECT_EQ(host.call("set_workspace_cwd", {{"cwd", ws().string()}}),
            (nlohmann::json{{"id", 2}, {"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(host.call("get_workspace_cwd")["value"], ws().string());
  EXPECT_EQ(host.call("list_workspace_files")["value"], (nlohmann::json{"src", "src/lib.rs"}));
  EXPECT_EQ(host.call("list_workspace_files", {{"depth", 0}})["value"], (nlohmann::json{"src"}));
  host.call("set_workspace_cwd", {{"cwd", ws("gone").string()}});
  // A failed listing comes back as ok: false with the system's error text in place of a value.
  EXPECT_EQ(host.call("list_workspace_files"),
            (nlohmann::json{{"id", 7}, {"ok", false}, {"error", "No such file or directory (os error 2)"}}));
}

}  // namespace
}  // namespace desk

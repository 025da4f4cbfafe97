// The readers of git's -z output, on the forms a live repository rarely
// produces (renames, conflicts, binary counts) and on text that is cut short.
#include <gtest/gtest.h>

#include "tasks/git_output.h"

namespace desk::git {
namespace {

using namespace std::string_literals;

// The raw records come first and the counts follow. A rename has two paths in both halves; in the
// counts, the field after the second tab is empty, and the old and new names follow as NUL-ended
// fields. The entry goes under the new name.
TEST(GitOutput, RawAndNumstatAreJoinedByPath) {
  const auto entries = parse_raw_numstat(
      ":100644 100644 aaa bbb M\0a b\0"s
      ":000000 100644 000 ccc A\0bin\0"s
      ":100644 100644 ddd eee R086\0old\0new\nname\0"s
      "3\t1\ta b\0"s
      "-\t-\tbin\0"s
      "2\t2\t\0old\0new\nname\0"s);
  ASSERT_TRUE(entries.has_value()) << entries.error();
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].path, "a b");
  EXPECT_EQ((*entries)[0].added, 3u);
  EXPECT_EQ((*entries)[1].status, 'A');
  // Dashes in place of numbers give no count at all, which is distinct from a count of 0.
  EXPECT_FALSE((*entries)[1].added.has_value()) << "binary";
  EXPECT_EQ((*entries)[2].path, "new\nname");
  EXPECT_EQ((*entries)[2].removed, 2u);
}

// The "#" header makes no entry, so five records give four. A rename's old path is a NUL-ended
// field of its own after the new one.
TEST(GitOutput, StatusRecordsOfEveryKind) {
  const auto entries = parse_status_v2(
      "# branch.oid abc\0"s
      "1 .M N... 100644 100644 100644 aaa aaa with space\0"s
      "2 R. N... 100644 100644 100644 aaa aaa R100 new\0old\0"s
      "u UU N... 100644 100644 100644 100644 a b c both\0"s
      "? new\nline\0"s);
  ASSERT_TRUE(entries.has_value()) << entries.error();
  ASSERT_EQ(entries->size(), 4u);
  EXPECT_EQ((*entries)[0].path, "with space");
  EXPECT_EQ((*entries)[1].original, "old");
  EXPECT_EQ((*entries)[2].xy, "UU");
  EXPECT_EQ((*entries)[2].path, "both");
  EXPECT_EQ((*entries)[3].path, "new\nline");
}

TEST(GitOutput, TextCutShortOrMalformedIsAnErrorNotAGuess) {
  // The samples lack a path, a mode, a final NUL, a number, a rename's second name or the tabs.
  for (const auto& text : {":100644 100644 a b M\0"s, ":100644 M\0x\0"s, "1\t2\tno-nul"s, "x\ty\tpath\0"s,
                           "1\t2\t\0old\0"s, "12\0"s}) {
    EXPECT_FALSE(parse_raw_numstat(text).has_value()) << text;
  }
  for (const auto& text : {"1 .M N...\0"s, "2 R. N... 1 1 1 a a R100 new\0"s, "x path\0"s, "?\0"s, "? a"s}) {
    EXPECT_FALSE(parse_status_v2(text).has_value()) << text;
  }
  // An attribute that comes before any "worktree" line belongs to no entry.
  EXPECT_FALSE(parse_worktree_list("HEAD abc\0"s).has_value());
}

TEST(GitOutput, WorktreeListNamesTheMainWorktreeFirst) {
  const auto list = parse_worktree_list(
      "worktree /repo\0HEAD abc\0branch refs/heads/main\0\0"s
      "worktree /data/t\0HEAD def\0detached\0prunable gitdir file points to non-existent location\0\0"s);
  ASSERT_TRUE(list.has_value()) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].branch, "refs/heads/main");
  EXPECT_TRUE((*list)[1].prunable);
  // A detached worktree has no "branch" line, so the field stays empty.
  EXPECT_EQ((*list)[1].branch, "");
}

}  // namespace
}  // namespace desk::git

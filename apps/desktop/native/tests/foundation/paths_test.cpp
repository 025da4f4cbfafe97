#include <gtest/gtest.h>

#include "platform/dirs.h"
#include "storage/paths.h"
#include "support/test_support.h"

namespace desk {
namespace {

using test::ScopedEnv;
using test::TempDir;

TEST(Paths, TorvinHome) {
  {
    ScopedEnv dir("TORVIN_CONFIG_DIR", "~/cfg");
    EXPECT_EQ(torvin_home(), "~/cfg");  // used literally
  }
  {
    ScopedEnv dir("TORVIN_CONFIG_DIR", "");
    EXPECT_EQ(torvin_home(), "");
  }
  {
    ScopedEnv dir("TORVIN_CONFIG_DIR", "\xff");  // not valid UTF-8: counts as unset
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(torvin_home(), "/home/u/.torvin");
  }
}

TEST(Paths, DeskSupportDir) {
  ScopedEnv home("HOME", "/home/u");
  {
    ScopedEnv xdg("XDG_DATA_HOME", "/data");
    EXPECT_EQ(desk_support_dir(), "/data/Torvin Desk");
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", "relative/data");  // only an absolute value counts
    EXPECT_EQ(desk_support_dir(), "/home/u/.local/share/Torvin Desk");
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    ScopedEnv empty("HOME", "");  // empty counts as unset: the user database answers
    EXPECT_NE(desk_support_dir(), "/.local/share/Torvin Desk");
  }
}

// A relative HOME counts as unset: the user database answers, and neither
// the desk's data nor the CLI's folder lands under the current folder.
TEST(Paths, ARelativeHomeCountsAsUnset) {
  ScopedEnv xdg("XDG_DATA_HOME", "relative/data");
  ScopedEnv config("TORVIN_CONFIG_DIR", std::nullopt);
  for (const char* home : {"relhome", "./relhome", "~", "relhome/"}) {
    ScopedEnv relative("HOME", home);
    const auto dir = home_dir();
    if (!dir) continue;  // no entry in the user database: the start refuses (startup tests)
    EXPECT_TRUE(dir->is_absolute()) << home;
    EXPECT_TRUE(desk_support_dir().is_absolute()) << home;
    EXPECT_TRUE(torvin_home().is_absolute()) << home;
  }
}

TEST(Paths, ResourceLookupFallsBackToTheResourceDirectory) {
  TempDir dir;
  test::write_file(dir / "torvin" / "dist" / "cli.js", "");
  EXPECT_EQ(resolve_resource_path(dir.path(), "torvin/dist/cli.js"), dir / "torvin/dist/cli.js");
  EXPECT_EQ(resolve_resource_path(dir.path(), "missing/file"), std::nullopt);
  EXPECT_EQ(resolve_resource_path(std::nullopt, "torvin/dist/cli.js"), std::nullopt);
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_EQ(resolve_resource_path(dir.path(), "dangling"), std::nullopt);
}

}  // namespace
}  // namespace desk

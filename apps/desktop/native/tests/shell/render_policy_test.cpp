// The GPU probe that picks the web view's compositing: only a DRM render node
// counts, since a card node alone or no DRM at all means software GL.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "shell/render_policy.h"
#include "support/test_support.h"

namespace desk {
namespace {

TEST(GpuProbe, OnlyARenderNodeCounts) {
  const struct {
    const char* label;
    bool make_dir;
    std::vector<std::string> nodes;
    GpuRendering expected;
  } cases[] = {
      {"no DRM directory", false, {}, GpuRendering::Missing},
      {"empty DRM directory", true, {}, GpuRendering::Missing},
      {"card node only", true, {"card0", "by-path"}, GpuRendering::Missing},
      {"render node", true, {"card0", "renderD128"}, GpuRendering::Available},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempDir tmp;
    const auto dri = tmp / "dri";
    if (c.make_dir) std::filesystem::create_directory(dri);
    for (const auto& node : c.nodes) std::ofstream(dri / node).put('\0');
    EXPECT_EQ(probe_gpu_rendering(dri), c.expected);
  }
}

TEST(GpuProbe, OnlyTheTwoPolicyNamesOverride) {
  EXPECT_EQ(acceleration_override("never"), Acceleration::Never);
  EXPECT_EQ(acceleration_override("always"), Acceleration::Always);
  for (const char* other : {"", "NEVER", "on", "1"}) EXPECT_EQ(acceleration_override(other), std::nullopt) << other;
}

}  // namespace
}  // namespace desk

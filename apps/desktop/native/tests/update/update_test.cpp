// The desk update check: reading the manifest, and fetching it from a
// loopback download site.
#include <gtest/gtest.h>

#include "cli/fixtures.h"
#include "update/desk_update.h"
#include "update/update_commands.h"

namespace desk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using test::LoopbackServer;
using test::ScopedEnv;

// Builds the expected record around a fixed current version and platform. The tests compare dumped
// text and ordered_json keeps insertion order, so the order of the members here is part of what is
// checked.
ordered_json info(ordered_json latest, bool update, ordered_json url, ordered_json sha256,
                  ordered_json size, ordered_json notes) {
  return {{"currentVersion", "0.2.2"}, {"latestVersion", latest}, {"updateAvailable", update},
          {"downloadUrl", url},         {"platform", "macos"},      {"sha256", sha256},
          {"size", size},               {"notes", notes}};
}

TEST(DeskUpdate, ReadsTheManifest) {
  const ordered_json none = nullptr;
  struct Case {
    const char* name;
    const char* manifest;
    ordered_json expected;
  };
  // An update is reported when the version text differs from the current one, with no ordering:
  // 0.1.9 and v0.2.2 both give true against 0.2.2, while a missing version gives false. A zeprin
  // member takes the place of the whole macos entry, even when it is not an object. The size must
  // be a positive whole number that fits 64 bits: 18446744073709551615 is kept, one more becomes
  // null.
  const std::vector<Case> cases = {
      {"same version", R"({"version": "0.2.2"})", info("0.2.2", false, none, none, none, none)},
      {"older version", R"({"version": "0.1.9"})", info("0.1.9", true, none, none, none, none)},
      {"leading v", R"({"version": "v0.2.2"})", info("v0.2.2", true, none, none, none, none)},
      {"empty version", R"({"version": ""})", info("", true, none, none, none, none)},
      {"full entry",
       R"({"version": "0.3.0", "notes": "修复",
           "downloads": {"macos": {"url": "https://d/x.zip", "sha256": "ab", "size": 1024}}})",
       info("0.3.0", true, "https://d/x.zip", "ab", 1024, "修复")},
      {"no version, with entry", R"({"downloads": {"macos": {"url": "u"}}})",
       info(none, false, "u", none, none, none)},
      {"inner entry wins",
       R"({"downloads": {"macos": {"url": "outer", "size": 1,
           "zeprin": {"url": "inner", "sha256": "cd", "size": 7}}}})",
       info(none, false, "inner", "cd", 7, none)},
      {"inner entry not an object: no fall-back",
       R"({"downloads": {"macos": {"url": "outer", "zeprin": "x"}}})",
       info(none, false, none, none, none, none)},
      {"empty sha256, zero size, empty url",
       R"({"downloads": {"macos": {"url": "", "sha256": "", "size": 0}}})",
       info(none, false, "", none, none, none)},
      {"fractional size", R"({"downloads": {"macos": {"size": 12.5}}})", info(none, false, none, none, none, none)},
      {"negative size", R"({"downloads": {"macos": {"size": -1}}})", info(none, false, none, none, none, none)},
      {"size as text", R"({"downloads": {"macos": {"size": "5"}}})", info(none, false, none, none, none, none)},
      {"size beyond 64 bits", R"({"downloads": {"macos": {"size": 18446744073709551616}}})",
       info(none, false, none, none, none, none)},
      {"largest size", R"({"downloads": {"macos": {"size": 18446744073709551615}}})",
       info(none, false, none, none, 18446744073709551615ull, none)},
      {"notes only at the top", R"({"downloads": {"macos": {"notes": "inner"}}})",
       info(none, false, none, none, none, none)},
      {"not an object", R"(["0.3.0"])", info(none, false, none, none, none, none)},
      {"error page", R"({"message": "Not Found"})", info(none, false, none, none, none, none)},
  };
  for (const auto& c : cases) {
    // Comparing text rather than values also tells 1024 from 1024.0, which compare equal as JSON
    // numbers.
    EXPECT_EQ(desk_update_info(json::parse(c.manifest)).dump(), c.expected.dump()) << c.name;
  }
}

TEST(DeskUpdate, FetchesFromTheDownloadSite) {
  LoopbackServer site;
  // Sets the reply for the manifest path and then runs the check against it. The base is given
  // with a trailing slash, and the path recorded below shows that the slash is not doubled in the
  // request.
  const auto check = [&](const LoopbackServer::Reply& reply) {
    site.answer("/downloads/latest.json", reply);
    return check_desk_update_at(site.base() + "/", HttpLimits{});
  };

  // The status is not examined: a JSON error page is a manifest without members.
  const auto not_found = check({404, R"({"message": "Not Found"})"});
  // The error is streamed only when the assertion fails, so error() is not called on a result that
  // holds a value.
  ASSERT_TRUE(not_found.has_value()) << not_found.error();
  EXPECT_EQ(not_found->dump(), info(nullptr, false, nullptr, nullptr, nullptr, nullptr).dump());
  EXPECT_EQ(site.requested(), std::vector<std::string>{"/downloads/latest.json"});

  // A body that is not JSON is a failure, unlike JSON of the wrong shape, which gives a record
  // full of nulls. The parser's own message has to reach the caller.
  const auto html = check({200, "<html>maintenance</html>"});
  ASSERT_FALSE(html.has_value());
  EXPECT_NE(html.error().find("parse error"), std::string::npos) << html.error();

  // 5 << 20 is 5 MiB of padding, past the 4 MiB bound named in the expected message. The text is
  // otherwise valid JSON with a newer version, so only its length can make the check fail.
  const std::string huge = R"({"version": "9.9.9", "pad": ")" + std::string(5 << 20, 'x') + "\"}";
  EXPECT_EQ(check({200, huge}), std::unexpected(std::string("响应体超过 4 MiB 上限")));
  EXPECT_EQ(check({200, huge, true}), std::unexpected(std::string("响应体超过 4 MiB 上限")));
}

TEST(DeskUpdate, FailuresOfTheRequest) {
  test::SilentServer silent;
  // The wait has to end through the request's own total limit of 300 ms. The 10 s bound is loose
  // so that a slow machine doesn't fail the test.
  const auto start = std::chrono::steady_clock::now();
  const auto timed_out = check_desk_update_at(silent.base(), HttpLimits{.total = 300ms});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_NE(timed_out.error().find("timed out"), std::string::npos) << timed_out.error();

  // For bases that are not http, only the presence of an error text is checked; its wording is
  // left open. The 5 s total keeps either try from hanging the test.
  for (const std::string base : {"file:///etc", "ftp://127.0.0.1:1"}) {
    const auto refused = check_desk_update_at(base, HttpLimits{.total = 5s});
    ASSERT_FALSE(refused.has_value()) << base;
    EXPECT_FALSE(refused.error().empty());
  }
}

// Without a download site nothing is available and nothing failed; the
// record says that no site is configured.
ordered_json without_site() {
  ordered_json record = info(nullptr, false, nullptr, nullptr, nullptr, nullptr);
  // Assigning a new key appends it, so siteConfigured comes after the eight members from info().
  // The comparisons by dumped text depend on that place.
  record["siteConfigured"] = false;
  return record;
}

TEST(DeskUpdate, DownloadSiteSetting) {
  ScopedEnv empty("TORVIN_DESK_DOWNLOAD_BASE", "");
  // check_desk_update takes its site from the environment, whereas check_desk_update_at is handed
  // one. Having no site must come back as a value, not as an error.
  const auto unset = check_desk_update();
  ASSERT_TRUE(unset.has_value()) << unset.error();
  EXPECT_EQ(unset->dump(), without_site().dump());
}

TEST(DeskUpdate, ReplyThroughTheHeadlessHost) {
  LoopbackServer site;
  site.answer("/downloads/latest.json",
              {200, R"({"version": "0.3.0", "downloads": {"macos": {"url": "https://d/x", "size": 9}}})"});
  test::TempDir dir;
  const auto lines = test::invoke_raw_lines(
      dir.path(), {R"({"id":1,"cmd":"check_desk_update"})"},
      {{"TORVIN_DESK_DOWNLOAD_BASE", site.base()}});
  // The reply line is compared as a whole, so id, ok and value must come in this order. The
  // manifest has no sha256 and no notes, which appear as null members rather than being left out.
  const ordered_json expected = {
      {"id", 1}, {"ok", true}, {"value", info("0.3.0", true, "https://d/x", nullptr, 9, nullptr)}};
  EXPECT_EQ(lines, std::vector<std::string>{expected.dump()});

  // The same command runs again with another environment, and the reply is still ok: true.
  const auto unset = test::invoke_raw_lines(dir.path(), {R"({"id":1,"cmd":"check_desk_update"})"},
                                            {{"TORVIN_DESK_DOWNLOAD_BASE", ""}});
  const ordered_json expected_unset = {{"id", 1}, {"ok", true}, {"value", without_site()}};
  EXPECT_EQ(unset, std::vector<std::string>{expected_unset.dump()});
}

}  // namespace
}  // namespace desk

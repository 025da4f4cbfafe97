// The CLI settings summary and the two edits, against a temporary
// configuration directory.
#include <fcntl.h>
#include <sys/stat.h>

#include <future>

#include <gtest/gtest.h>

#include "settings/config_summary.h"
#include "settings/settings_commands.h"
#include "support/test_support.h"

namespace desk {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

class SettingsTest : public ::testing::Test {
 protected:
  SettingsTest() : config_("TORVIN_CONFIG_DIR", (dir_ / "cfg").string()) {}

  fs::path settings() const { return dir_ / "cfg/settings.json"; }
  fs::path global() const { return dir_ / "cfg/.torvin.json"; }
  std::string summary(const std::string& mode, const char* browser, const char* readable) const {
    return "torvin 配置摘要:\n- 配置目录: " + (dir_ / "cfg").string() + "\n- defaultMode: " + mode +
           "\n- 浏览器默认: " + browser + "\n- settings.json: " + readable;
  }

  TempDir dir_;
  ScopedEnv config_;
};

TEST_F(SettingsTest, SummaryLines) {
  EXPECT_EQ(config_summary_text(), summary("default", "false", "false")) << "empty directory";
  struct Case {
    const char* settings;  // nullptr: no file
    const char* global;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"({"permissions": {"defaultMode": "trustedOps"}})", R"({"brisalInChromeDefaultEnabled": true})",
       summary("trustedOps", "true", "true")},
      {R"({"permissions": {"defaultMode": 3}})", R"({"brisalInChromeDefaultEnabled": "true"})",
       summary("default", "false", "true")},
      {R"({"theme": "dark"})", R"({"brisalInChromeDefaultEnabled": false})",
       summary("default", "false", "true")},
      {R"([1, 2])", "[true]", summary("default", "false", "true")},
      {R"({"permissions": {"defaultMode": ""}})", "not json", summary("", "false", "true")},
      {"{broken", nullptr, summary("default", "false", "false")},
  };
  for (const auto& c : cases) {
    fs::remove(settings());
    fs::remove(global());
    if (c.settings) write_file(settings(), c.settings);
    if (c.global) write_file(global(), c.global);
    EXPECT_EQ(config_summary_text(), c.expected) << c.settings;
  }
  EXPECT_EQ(read_config_summary(), ordered_json(config_summary_text()));
}

TEST_F(SettingsTest, UpdatePermissionsKeepsEverythingElse) {
  ASSERT_EQ(update_permissions("trustedOps"), ordered_json(nullptr));
  EXPECT_EQ(read_file(settings()), "{\n  \"permissions\": {\n    \"defaultMode\": \"trustedOps\"\n  }\n}");

  struct Case {
    const char* before;
    std::string mode;
    nlohmann::json after;
  };
  const std::vector<Case> cases = {
      {R"({"z": [1, {"b": 2}], "permissions": {"allow": ["Bash"], "defaultMode": "default"}, "a": null})",
       "bypassPermissions",
       {{"a", nullptr}, {"permissions", {{"allow", {"Bash"}}, {"defaultMode", "bypassPermissions"}}},
        {"z", {1, {{"b", 2}}}}}},
      {R"({"model": "x"})", "", {{"model", "x"}, {"permissions", {{"defaultMode", ""}}}}},
      {R"({"permissions": null})", "default", {{"permissions", {{"defaultMode", "default"}}}}},
      {"null", "trustedOps", {{"permissions", {{"defaultMode", "trustedOps"}}}}},
  };
  for (const auto& c : cases) {
    write_file(settings(), c.before);
    ASSERT_EQ(update_permissions(c.mode), ordered_json(nullptr)) << c.before;
    EXPECT_EQ(nlohmann::json::parse(read_file(settings())), c.after) << c.before;
  }
}

TEST_F(SettingsTest, UpdateBrowserEnabledKeepsEverythingElse) {
  ASSERT_EQ(update_browser_enabled(true), ordered_json(nullptr));
  EXPECT_EQ(read_file(global()), "{\n  \"brisalInChromeDefaultEnabled\": true\n}");
  write_file(global(), R"({"brisalInChromeDefaultEnabled": "yes", "numStartups": 4})");
  ASSERT_EQ(update_browser_enabled(false), ordered_json(nullptr));
  EXPECT_EQ(nlohmann::json::parse(read_file(global())),
            (nlohmann::json{{"brisalInChromeDefaultEnabled", false}, {"numStartups", 4}}));
}

// Numbers the value type cannot hold exactly keep their text through an
// edit: the file is the CLI's, and only the edited member may change.
TEST_F(SettingsTest, UpdatesKeepEveryNumberAsWritten) {
  const std::vector<std::string> numbers = {
      "123456789012345678901234567890", "-123456789012345678901234567890",
      "0.1000000000000000055511151231257827", "3.14159265358979323846264338327950288",
      "-0", "-0.0", "1E400", "1e-400", "2.50", "1.0", "18446744073709551616", "-9223372036854775809",
      "9007199254740993", "0", "42"};
  for (const auto& number : numbers) {
    // Written in the desk's own layout, so that the whole file must come back
    // byte for byte apart from the edited member.
    const std::string before = "{\n  \"a\": [\n    " + number + ",\n    {\n      \"n\": " + number +
                               "\n    }\n  ],\n  \"permissions\": {\n    \"defaultMode\": \"default\",\n"
                               "    \"x\": " + number + "\n  },\n  \"z\": " + number + "\n}";
    write_file(settings(), before);
    ASSERT_EQ(update_permissions("trustedOps"), ordered_json(nullptr)) << number;
    std::string after = before;
    after.replace(after.find("\"default\""), 9, "\"trustedOps\"");
    EXPECT_EQ(read_file(settings()), after) << number;

    write_file(global(), "{\"brisalInChromeDefaultEnabled\": false, \"n\": [" + number + "]}");
    ASSERT_EQ(update_browser_enabled(true), ordered_json(nullptr)) << number;
    EXPECT_EQ(read_file(global()),
              "{\n  \"brisalInChromeDefaultEnabled\": true,\n  \"n\": [\n    " + number + "\n  ]\n}")
        << number;
  }
}

// The user's file is never replaced by something that loses its content.
TEST_F(SettingsTest, UpdatesRefuseFilesTheyCannotSafelyRewrite) {
  struct Case {
    const char* name;
    fs::path file;
    std::string content;
    std::string error;
  };
  const std::string s = settings().string();
  const std::string g = global().string();
  const std::vector<Case> cases = {
      {"settings not JSON", settings(), "{\"permissions\": {", s + " 不是有效的 JSON，为免丢失其内容，文件未作修改"},
      {"settings empty", settings(), "", s + " 不是有效的 JSON，为免丢失其内容，文件未作修改"},
      {"settings top level array", settings(), "[1]", s + " 的顶层不是 JSON 对象，无法写入 defaultMode，文件未作修改"},
      {"permissions a string", settings(), R"({"permissions": "ask"})",
       s + " 中的 permissions 不是 JSON 对象，无法写入 defaultMode，文件未作修改"},
      {"global not JSON", global(), "// comment\n{}", g + " 不是有效的 JSON，为免丢失其内容，文件未作修改"},
      {"global top level string", global(), "\"on\"",
       g + " 的顶层不是 JSON 对象，无法写入 brisalInChromeDefaultEnabled，文件未作修改"},
  };
  for (const auto& c : cases) {
    write_file(c.file, c.content);
    const auto result = c.file == settings() ? update_permissions("trustedOps") : update_browser_enabled(true);
    EXPECT_EQ(result, std::unexpected(c.error)) << c.name;
    EXPECT_EQ(read_file(c.file), c.content) << c.name;
    fs::remove(c.file);
  }

  // A member nested 10,000 deep in a 20 KB file would be rewritten as
  // hundreds of megabytes of indentation (or crash the desk): refused.
  std::string deep = "{\"permissions\": {}, \"deep\": ";
  deep += std::string(10'000, '[') + std::string(10'000, ']') + "}";
  write_file(settings(), deep);
  EXPECT_EQ(update_permissions("trustedOps"),
            std::unexpected(s + " 的 JSON 嵌套超过 256 层，文件未作修改"));
  EXPECT_EQ(read_file(settings()), deep);
  fs::remove(settings());

  fs::create_directories(settings());
  EXPECT_EQ(update_permissions("trustedOps"),
            std::unexpected("无法读取 " + s + "：Is a directory (os error 21)，文件未作修改"));
}

// A FIFO at a settings file's name would block a plain open until something
// writes to it, holding up every later command: it fails at once instead.
TEST_F(SettingsTest, AFifoFailsAtOnceInsteadOfBlocking) {
  fs::create_directories(dir_ / "cfg");
  for (const auto& [file, update] :
       {std::pair{settings(), +[] { return update_permissions("trustedOps"); }},
        std::pair{global(), +[] { return update_browser_enabled(true); }}}) {
    SCOPED_TRACE(file.string());
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    auto pending = std::async(std::launch::async, update);
    if (pending.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      // Let the blocked open through so the test can end, then fail.
      const int unblock = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
      if (unblock >= 0) ::close(unblock);
      FAIL() << "the update blocked on the FIFO";
    }
    EXPECT_EQ(pending.get(), std::unexpected("无法读取 " + file.string() + "：不是普通文件，文件未作修改"));
    EXPECT_TRUE(fs::is_fifo(file));
    EXPECT_NE(config_summary_text(), "");  // the summary does not block either
  }
}

// A relative configuration folder (TORVIN_CONFIG_DIR "cfg", "~/cfg" or
// empty) names the folder the desk happens to run in: both edits refuse,
// and nothing is written there.
TEST_F(SettingsTest, ARelativeConfigurationFolderIsRefused) {
  const fs::path here = fs::current_path();
  fs::current_path(dir_.path());
  for (const char* relative : {"cfg", "~/cfg", ""}) {
    ScopedEnv config("TORVIN_CONFIG_DIR", relative);
    const auto permissions = update_permissions("trustedOps");
    ASSERT_FALSE(permissions.has_value()) << relative;
    EXPECT_NE(permissions.error().find("不是绝对路径"), std::string::npos) << permissions.error();
    EXPECT_FALSE(update_browser_enabled(true).has_value()) << relative;
    EXPECT_NE(config_summary_text().find("- settings.json: false"), std::string::npos) << relative;
  }
  fs::current_path(here);
  std::vector<fs::path> written;
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) written.push_back(entry.path());
  EXPECT_EQ(written, std::vector<fs::path>{}) << "written under the current folder";
}

TEST_F(SettingsTest, WriteFailuresAreReported) {
  write_file(dir_ / "cfg-file", "");
  ScopedEnv config("TORVIN_CONFIG_DIR", (dir_ / "cfg-file").string());
  const auto result = update_browser_enabled(true);
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("(os error "), std::string::npos) << result.error();
}

TEST_F(SettingsTest, CommandsThroughTheHeadlessHost) {
  test::InvokeHost host({{"TORVIN_CONFIG_DIR", (dir_ / "cfg").string()}});
  EXPECT_EQ(host.call("update_permissions", {{"mode", "trustedOps"}})["value"], nullptr);
  EXPECT_EQ(host.call("update_browser_enabled", {{"enabled", true}})["value"], nullptr);
  EXPECT_EQ(host.call("read_config_summary")["value"], summary("trustedOps", "true", "true"));
  write_file(settings(), "[]");
  EXPECT_EQ(host.call("update_permissions", {{"mode", "default"}})["ok"], false);
}

}  // namespace
}  // namespace desk

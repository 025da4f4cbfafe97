// The CLI's install into the desk's data directory, against a fake npm on the
// PATH: what npm is asked, its output as events, the copy the lookup then
// takes, and what failures and a cancel leave behind (nothing the lookup
// would take, nothing outside the data directory, no process).
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include "cli/cli_install.h"
#include "cli/launch.h"
#include "core/app_handle.h"
#include "support/test_support.h"

namespace desk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;
using test::RecordingApp;
using test::ScopedEnv;
using test::TempDir;
using test::write_script;

// Records its arguments and its process group, then does what FAKE_NPM says:
// "ok" installs a script at <prefix>/node_modules/torvin/dist/cli.js after a
// line of progress, "no-cli" installs a package without it, "fail" fails the
// way npm does for a missing package, "hang" leaves a grandchild behind and
// waits to be ended.
constexpr const char* kFakeNpm = R"(#!/bin/sh
printf '%s\n' "$@" > "$FAKE_NPM_LOG"
cut -d' ' -f5 /proc/$$/stat > "$FAKE_NPM_LOG.pgid"
prefix=""
while [ $# -gt 0 ]; do
  if [ "$1" = --prefix ]; then prefix="$2"; shift; fi
  shift
done
mkdir -p "$prefix/.npm-cache" && echo cached > "$prefix/.npm-cache/entry"
echo "npm http fetch GET 200 http://registry.test/torvin 12ms" >&2
case "$FAKE_NPM" in
  ok)
    mkdir -p "$prefix/node_modules/torvin/dist"
    printf '#!/usr/bin/env node\nconsole.log("7.7.7")\n' > "$prefix/node_modules/torvin/dist/cli.js"
    echo "added 1 package in 1s" ;;
  no-cli)
    mkdir -p "$prefix/node_modules/torvin" && echo '{}' > "$prefix/node_modules/torvin/package.json" ;;
  fail)
    echo "npm error code E404" >&2
    echo "npm error 404 Not Found - GET http://registry.test/torvin" >&2
    echo "npm error A complete log of this run can be found in: /nowhere/_logs/x.log" >&2
    exit 1 ;;
  hang)
    mkdir -p "$prefix/node_modules/torvin/dist" && echo half > "$prefix/node_modules/torvin/dist/cli.js"
    sleep 300 &
    echo $! > "$FAKE_NPM_LOG.grandchild"
    sleep 300 ;;
esac
)";

class InstallTest : public ::testing::Test {
 protected:
  InstallTest()
      : path_("PATH", (dir_ / "bin").string() + ":/usr/bin:/bin"),
        home_("HOME", (dir_ / "home").string()),
        data_home_("XDG_DATA_HOME", (dir_ / "data").string()),
        registry_("npm_config_registry", "http://registry.test/"),
        log_("FAKE_NPM_LOG", (dir_ / "npm-args").string()),
        torvin_bin_("TORVIN_BIN", std::nullopt) {
    fs::create_directories(dir_ / "home");
    write_script(dir_ / "bin/npm", kFakeNpm);
  }

  fs::path data() const { return dir_ / "data" / "Torvin Desk"; }
  fs::path installed_script() const { return data() / "torvin-cli/node_modules/torvin/dist/cli.js"; }

  // What the data directory holds, apart from the install's lock file.
  std::vector<std::string> data_entries() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(data(), ec)) {
      const std::string name = entry.path().filename().string();
      if (name != ".torvin-cli-install.lock") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string output_text() {
    std::string text;
    for (const auto& [event, payload] : app_.events()) {
      EXPECT_EQ(event, kInstallOutputEvent);
      text += payload["data"].get<std::string>();
    }
    return text;
  }

  TempDir dir_;
  RecordingApp app_;
  ScopedEnv path_, home_, data_home_, registry_, log_, torvin_bin_;
};

TEST_F(InstallTest, InstallsIntoTheDataDirectoryWhereTheLookupFindsIt) {
  ScopedEnv mode("FAKE_NPM", "ok");
  const fs::path script = installed_script();
  EXPECT_NE(resolve_torvin_bin(app_), script);

  const auto installed = install_torvin_cli(app_);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(*installed, script.string());
  EXPECT_EQ(resolve_torvin_bin(app_), script);

  // npm is asked for the registry's latest, production files only, no
  // package scripts, with its cache inside the folder it installs into.
  const std::string args = read_file(dir_ / "npm-args");
  for (const char* expected : {"install\n", "--omit=dev\n", "--ignore-scripts\n", "--registry=http://registry.test/\n",
                               "torvin@latest\n"}) {
    EXPECT_NE(args.find(expected), std::string::npos) << expected << " in\n" << args;
  }
  EXPECT_NE(args.find("--cache\n" + (data() / ".torvin-cli-install-").string()), std::string::npos) << args;

  // npm ran in a group of its own (so a cancel ends all it started).
  EXPECT_NE(read_file(dir_ / "npm-args.pgid"), std::to_string(::getpgrp()) + "\n");
  const std::string output = output_text();
  EXPECT_NE(output.find("npm http fetch GET 200"), std::string::npos) << output;
  EXPECT_NE(output.find("added 1 package"), std::string::npos) << output;

  // Only the copy is left, without npm's cache; nothing was written to HOME.
  EXPECT_EQ(data_entries(), std::vector<std::string>{"torvin-cli"});
  EXPECT_FALSE(fs::exists(data() / "torvin-cli/.npm-cache"));
  EXPECT_TRUE(fs::is_empty(dir_ / "home"));

  // Installing again replaces the copy in one rename.
  ASSERT_TRUE(install_torvin_cli(app_).has_value());
  EXPECT_EQ(data_entries(), std::vector<std::string>{"torvin-cli"});
}

TEST_F(InstallTest, FailuresLeaveNothingTheLookupWouldTake) {
  struct Case {
    const char* name;
    const char* mode;
    std::vector<std::string> error_has;
    std::vector<std::string> error_lacks;
  };
  const std::vector<Case> cases = {
      {"registry error: npm's own words", "fail",
       {"npm install 失败（退出码 1）", "npm error code E404", "npm error 404 Not Found"},
       {"complete log", "npm http fetch"}},
      {"package without dist/cli.js", "no-cli", {"没有 dist/cli.js"}, {}},
      {"no npm on the PATH", "missing", {"未找到 npm", "apt install nodejs npm"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv mode("FAKE_NPM", c.mode);
    // No npm anywhere on the desk's PATH.
    const bool missing = std::string(c.mode) == "missing";
    ScopedEnv path("PATH", missing ? (dir_ / "no-npm").string() : (dir_ / "bin").string() + ":/usr/bin:/bin");
    const auto installed = install_torvin_cli(app_);
    ASSERT_FALSE(installed.has_value());
    for (const auto& part : c.error_has) EXPECT_NE(installed.error().find(part), std::string::npos) << installed.error();
    for (const auto& part : c.error_lacks) EXPECT_EQ(installed.error().find(part), std::string::npos) << installed.error();
    EXPECT_EQ(data_entries(), std::vector<std::string>{});
    EXPECT_NE(resolve_torvin_bin(app_), installed_script());
    EXPECT_TRUE(fs::is_empty(dir_ / "home"));
  }
}

TEST_F(InstallTest, CancelEndsNpmWithAllItStartedAndLeavesNothing) {
  ScopedEnv mode("FAKE_NPM", "hang");
  EXPECT_EQ(*cancel_torvin_install(), false);  // nothing to cancel

  auto install = std::async(std::launch::async, [this] { return install_torvin_cli(app_); });
  // npm is running once it has said something.
  ASSERT_TRUE(app_.wait_for_events(1, 30s));
  while (!fs::exists(dir_ / "npm-args.grandchild")) std::this_thread::sleep_for(10ms);
  const pid_t grandchild = std::stoi(read_file(dir_ / "npm-args.grandchild"));

  // A second install while one runs is refused at once.
  const auto second = install_torvin_cli(app_);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "torvin 正在安装中");

  EXPECT_EQ(*cancel_torvin_install(), true);
  ASSERT_EQ(install.wait_for(30s), std::future_status::ready);
  const auto result = install.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "已取消安装");

  // The half-written folder is gone, and so is the grandchild in npm's group.
  EXPECT_EQ(data_entries(), std::vector<std::string>{});
  EXPECT_NE(resolve_torvin_bin(app_), installed_script());
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = ::kill(grandchild, 0) != 0;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "pid " << grandchild << " still runs";
}

// Whether a process has ended (a zombie that nobody reaps has).
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z' ||
         text[close + 2] == 'X';
}

// The desk killed in the middle of an install takes npm with it; the folder
// npm was filling is swept by the next install, which then succeeds.
TEST_F(InstallTest, NpmEndsWhenTheDeskIsKilled) {
  ScopedEnv mode("FAKE_NPM", "hang");
  test::InvokeHost host;
  host.send("install_torvin_cli");
  while (!fs::exists(dir_ / "npm-args.grandchild")) std::this_thread::sleep_for(10ms);
  const pid_t npm = std::stoi(read_file(dir_ / "npm-args.pgid"));
  const pid_t grandchild = std::stoi(read_file(dir_ / "npm-args.grandchild"));
  ASSERT_EQ(::kill(host.pid(), SIGKILL), 0);
  // Reaped once all its threads are gone and its install lock with them.
  EXPECT_EQ(host.finish().kind, ExitStatus::Kind::Signaled);

  bool gone = false;
  for (int i = 0; i < 1000 && !gone; ++i) {
    gone = ended(npm);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "npm (" << npm << ") outlived the desk";
  // What npm itself started is not the desk's child: the next install's
  // sweep takes what it left, and the test ends it.
  ::kill(grandchild, SIGKILL);
  if (!gone) ::kill(npm, SIGKILL);

  ScopedEnv ok("FAKE_NPM", "ok");
  const auto again = install_torvin_cli(app_);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(data_entries(), std::vector<std::string>{"torvin-cli"});
}

// An exception in the middle of an install (the page's side failing) ends
// npm, and the next install is not refused as "running".
TEST_F(InstallTest, AnExceptionEndsTheInstallAndTheNextOneRuns) {
  class FailingApp final : public AppHandle {
   public:
    std::optional<std::filesystem::path> resource_dir() const override { return std::nullopt; }
    void emit(std::string_view, const nlohmann::ordered_json&) override {
      throw std::runtime_error("the page is gone");
    }
  };
  ScopedEnv mode("FAKE_NPM", "ok");
  FailingApp failing;
  EXPECT_THROW((void)install_torvin_cli(failing), std::runtime_error);
  const auto again = install_torvin_cli(app_);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(data_entries(), std::vector<std::string>{"torvin-cli"});
}

TEST_F(InstallTest, LeftoversOfAKilledInstallAreSweptAndNeverTaken) {
  ScopedEnv mode("FAKE_NPM", "ok");
  // A desk killed during an install leaves its temporary folder behind, the
  // CLI already written inside it.
  fs::create_directories(data() / ".torvin-cli-install-Ab12Cd/node_modules/torvin/dist");
  test::write_file(data() / ".torvin-cli-install-Ab12Cd/node_modules/torvin/dist/cli.js", "half");
  EXPECT_NE(resolve_torvin_bin(app_), installed_script());
  ASSERT_TRUE(install_torvin_cli(app_).has_value());
  EXPECT_EQ(data_entries(), std::vector<std::string>{"torvin-cli"});
}

}  // namespace
}  // namespace desk

// The terminal commands through torvin-desk-invoke, as the page sends them.
#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace desk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::InvokeHost;

// Joins the data of one stream's terminal-output events in arrival order, so a search finds text
// even when it was split over several events.
std::string stream_text(const std::vector<json>& events, const std::string& stream) {
  std::string text;
  for (const auto& event : events) {
    if (event["event"] != "terminal-output") continue;
    if (event["payload"]["stream"] == stream) text += event["payload"]["data"].get<std::string>();
  }
  return text;
}

// Reads event lines until the text of `stream` holds `expected`.
void collect_until(InvokeHost& host, const std::string& stream, const std::string& expected) {
  // Events already gathered are checked before reading more. The 30 s limit applies to each line,
  // not to the whole wait. A failed ASSERT returns only from this helper; the calling test goes
  // on.
  while (stream_text(host.events, stream).find(expected) == std::string::npos) {
    auto line = host.next(30s);
    ASSERT_TRUE(line.has_value()) << "no " << stream << " text " << expected;
    if (line->contains("event")) host.events.push_back(*line);
  }
}

const std::string kNotice = "\r\n[torvin 会话已退出]\r\n";

// Errors come first, while no session exists: a stop is still a success, a write is refused, and a
// missing directory gives the system's error text.
TEST(TerminalInvoke, ASessionRoundTripAndItsErrors) {
  test::TempDir dir;
  test::write_script(dir / "cli", "#!/bin/sh\nwhile IFS= read -r l; do printf '<%s>\\n' \"$l\"; done\n");
  InvokeHost host({{"TORVIN_BIN", (dir / "cli").string()}});

  EXPECT_EQ(host.call("stop_torvin_terminal"), (json{{"id", 1}, {"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(host.call("write_torvin_terminal", {{"data", "x"}})["error"], "终端尚未启动");
  EXPECT_EQ(host.call("spawn_torvin_terminal", {{"cwd", (dir / "missing").string()}})["error"],
            "No such file or directory (os error 2)");
  // None of the refused calls may have sent an event.
  EXPECT_TRUE(host.events.empty());

  EXPECT_EQ(host.call("spawn_torvin_terminal", {{"cwd", dir.path().string()}})["value"], nullptr);
  EXPECT_EQ(host.call("write_torvin_terminal", {{"data", "你好\n"}})["ok"], true);
  // Wait for the echo before stopping, since a stop could end the script before it has answered.
  collect_until(host, "stdout", "<你好>\n");
  EXPECT_EQ(host.call("stop_torvin_terminal")["ok"], true);
  collect_until(host, "system", kNotice);
  // Checked after the end notice and for equality, so doubled or stray output fails too.
  EXPECT_EQ(stream_text(host.events, "stdout"), "<你好>\n");
  EXPECT_EQ(host.finish().value, 0);
}

// The script prints TORVIN_DESK and its argument count: "js 1 2" means the variable is 1 and argv
// holds just node and the script. It ends by itself, so the final stop meets a session that is
// already over and must still succeed.
TEST(TerminalInvoke, AJsCliRunsThroughNode) {
  test::TempDir dir;
  test::write_file(dir / "cli.js",
                   "process.stdout.write(`js ${process.env.TORVIN_DESK} ${process.argv.length}\\n`);\n");
  InvokeHost host({{"TORVIN_BIN", (dir / "cli.js").string()}});
  EXPECT_EQ(host.call("spawn_torvin_terminal", {{"cwd", dir.path().string()}})["ok"], true);
  collect_until(host, "system", kNotice);
  EXPECT_EQ(stream_text(host.events, "stdout"), "js 1 2\n");
  EXPECT_EQ(host.call("stop_torvin_terminal")["ok"], true);
}

TEST(TerminalInvoke, GhosttyGetsALoginShellThatLandsInTheWorkspace) {
  test::TempDir dir;
  // Stands in for Ghostty and records its arguments, each ended by a NUL so that spaces and quotes
  // survive. The rename at the end makes the record appear only once it is complete.
  test::write_script(dir / "bin" / "ghostty",
                     "#!/bin/sh\nfor a; do printf '%s\\0' \"$a\"; done > \"$RECORD.tmp\"\n"
                     "mv \"$RECORD.tmp\" \"$RECORD\"\n");
  test::write_script(dir / "cli", "#!/bin/sh\nprintf '%s|%s' \"$(pwd)\" \"$BRISAL_CODE_ENTRYPOINT\"\n");
  const auto work = dir / "my work $USER 'quoted'";
  std::filesystem::create_directories(work);
  const auto record = dir / "argv";
  InvokeHost host({{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"},
                   {"TORVIN_BIN", (dir / "cli").string()},
                   {"RECORD", record.string()}});

  const json info = host.call("get_ghostty_info")["value"];
  EXPECT_EQ(info, (json{{"available", true},
                        {"path", (dir / "bin" / "ghostty").string()},
                        {"launchMode", "Ghostty 窗口"}}));
  EXPECT_EQ(host.call("spawn_torvin_ghostty", {{"cwd", work.string()}})["value"], nullptr);

  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!std::filesystem::exists(record) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  std::vector<std::string> argv;
  const std::string recorded = test::read_file(record);
  // Splits at the NULs: in "-e\0sh\0" the first word is 0 to 2, the next starts at 3.
  for (std::size_t start = 0, end; (end = recorded.find('\0', start)) != std::string::npos;
       start = end + 1) {
    argv.push_back(recorded.substr(start, end - start));
  }
  // Must stop the test on a mismatch, as the lines below index up to argv[3].
  ASSERT_EQ(argv.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 3),
            (std::vector<std::string>{"-e", "sh", "-lc"}));

  // Runs the recorded command as a terminal would after -e, to show that the script reaches the
  // oddly named directory and sets the entry point.
  ProcessSpec shell;
  shell.program = argv[1];
  shell.args = {argv[2], argv[3]};
  auto ran = run_to_completion(shell, 15s);
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_EQ(ran->out, work.string() + "|torvin-desk");
}

TEST(TerminalInvoke, WithoutGhosttyTheInfoSaysSoAndTheLaunchFails) {
  test::TempDir dir;
  std::filesystem::create_directory(dir / "bin");
  InvokeHost host({{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"}});
  EXPECT_EQ(host.call("get_ghostty_info")["value"],
            (json{{"available", false}, {"path", nullptr}, {"launchMode", "Ghostty 窗口"}}));
  EXPECT_EQ(host.call("spawn_torvin_ghostty", {{"cwd", "/"}})["error"], "未检测到 Ghostty");
}

}  // namespace
}  // namespace desk

// Several sessions at once, one per tab, through torvin-desk-invoke: kept
// apart, limited in number, never waiting behind a slow command, ended
// whole, and asking for attention from a tab the user does not look at.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "terminal/process_census.h"

namespace desk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::InvokeHost;

// Drives the desktop host through its terminal commands, with small shell scripts standing where
// the CLI would be. Each test makes an InvokeHost, sends it commands and reads two kinds of line
// back: replies matched to a command, and events gathered in `events`. That list only grows while
// the host lives, so the helpers below filter it by tab and stream, and later checks see the
// output of earlier steps too. Events come in their own time, so a test waits for a text with
// collect before it checks what must have happened by then.
constexpr std::string_view kExitNotice = "\r\n[torvin 会话已退出]\r\n";

// Joins the data of one tab and stream in order of arrival, so a text that was split over several
// events is still found whole.
std::string text_of(const std::vector<json>& events, std::string_view tab, std::string_view stream) {
  std::string text;
  for (const auto& event : events) {
    if (event["event"] != "terminal-output") continue;
    const auto& payload = event["payload"];
    if (payload["tab"] == tab && payload["stream"] == stream) text += payload["data"].get<std::string>();
  }
  return text;
}

// Returns the payloads from the host's whole life, not just the new ones; a caller after the new
// ones must remember the earlier size.
std::vector<json> attention_of(const std::vector<json>& events) {
  std::vector<json> found;
  for (const auto& event : events) {
    if (event["event"] == "terminal-attention") found.push_back(event["payload"]);
  }
  return found;
}

// Reads lines until `done` holds for the events seen, or the time is up.
template <typename Done>
::testing::AssertionResult collect(InvokeHost& host, Done done, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done(host.events)) {
    // The time left is worked out anew on each turn, so a steady flow of unrelated events cannot
    // stretch the wait past the limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto line = left.count() > 0 ? host.next(left) : std::nullopt;
    if (!line) return ::testing::AssertionFailure() << "timed out; events: " << json(host.events).dump();
    // Replies are dropped here. With a command sent but not yet answered, its reply would be lost,
    // so a test that needs one reads the lines itself.
    if (line->contains("event")) host.events.push_back(*line);
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult collect_text(InvokeHost& host, std::string_view tab, std::string_view stream,
                                        std::string_view part) {
  // The condition is asked before the first read, so a text that is already among the events
  // passes at once.
  return collect(host, [&](const std::vector<json>& events) {
    return text_of(events, tab, stream).find(part) != std::string::npos;
  });
}

// Alive and not a zombie.
bool process_exists(pid_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

// Looks before it checks the time, so a process that is already gone passes whatever the limit.
bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (process_exists(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}


// Gives each test a directory of its own that holds the script, the host's data and the sessions'
// working directory. Files a script writes by a bare name therefore land where the test looks for
// them.
class TerminalTabs : public ::testing::Test {
 protected:
  InvokeHost host(std::string_view cli_body) {
    // A second call in one test writes the script over the first but keeps the data directory, so
    // settings saved by one host can be read by the next.
    test::write_script(dir_ / "cli", "#!/bin/sh\n" + std::string(cli_body) + "\n");
    return InvokeHost({{"TORVIN_BIN", (dir_ / "cli").string()},
                       {"XDG_DATA_HOME", (dir_ / "data").string()}});
  }
  json spawn_args(std::string_view tab) {
    json args{{"cwd", dir_.path().string()}};
    // An empty name here means no `tab` key at all. That is not the same as sending an empty
    // string, which the host refuses.
    if (!tab.empty()) args["tab"] = tab;
    return args;
  }
  // Starts tab "a" in `mode`, waits for `ready` on its output and returns the
  // process id the program wrote to `pid_file` (-1 when it did not).
  pid_t start_and_read_pid(InvokeHost& desk, const std::string& mode, std::string_view ready,
                           const char* pid_file) {
    json args = spawn_args("a");
    args["mode"] = mode;
    // A function that returns a value cannot use ASSERT, so failures are recorded with EXPECT and
    // answered with -1, which callers must check before they use it as a process id.
    const bool started = desk.call("spawn_torvin_terminal", args)["ok"] == true;
    EXPECT_TRUE(started) << "spawn_torvin_terminal in " << mode;
    if (!started) return -1;
    // The scripts write their pid file before they print the ready text, so once that text is seen
    // the file can be read.
    const auto seen = collect_text(desk, "a", "stdout", ready);
    EXPECT_TRUE(seen);
    if (!seen) return -1;
    return test::read_pid(dir_ / pid_file);
  }

  test::TempDir dir_;
};

// Puts each line it reads in angle brackets, so typing x gives <x>. IFS= and -r keep spaces and
// backslashes as typed.
constexpr std::string_view kEchoCli = "while IFS= read -r l; do printf '<%s>\\n' \"$l\"; done";

TEST_F(TerminalTabs, SessionsOfTwoTabsRunApartAndAStartOrStopTouchesOnlyItsOwn) {
  auto desk = host(kEchoCli);
  ASSERT_EQ(desk.call("spawn_torvin_terminal", spawn_args("a"))["ok"], true);
  ASSERT_EQ(desk.call("spawn_torvin_terminal", spawn_args("b"))["ok"], true);
  // A caller that names no tab has the tab "main", a session of its own.
  ASSERT_EQ(desk.call("spawn_torvin_terminal", spawn_args(""))["ok"], true);
  const auto type = [&](std::string_view tab, const std::string& line) {
    json args{{"data", line + "\n"}};
    if (!tab.empty()) args["tab"] = tab;
    return desk.call("write_torvin_terminal", args)["ok"] == true;
  };
  ASSERT_TRUE(type("a", "x"));
  ASSERT_TRUE(type("b", "y"));
  ASSERT_TRUE(type("", "z"));
  ASSERT_TRUE(collect_text(desk, "a", "stdout", "<x>\n"));
  ASSERT_TRUE(collect_text(desk, "b", "stdout", "<y>\n"));
  ASSERT_TRUE(collect_text(desk, "main", "stdout", "<z>\n"));

  // A new start in "a" ends only a's earlier session.
  ASSERT_EQ(desk.call("spawn_torvin_terminal", spawn_args("a"))["ok"], true);
  // The new start is answered without this notice being awaited, so it is waited for here before
  // the other tabs are tried.
  ASSERT_TRUE(collect_text(desk, "a", "system", kExitNotice));
  ASSERT_TRUE(type("b", "y2"));
  ASSERT_TRUE(collect_text(desk, "b", "stdout", "<y2>\n"));
  // Stopping "b" leaves "a" and "main" running.
  ASSERT_EQ(desk.call("stop_torvin_terminal", {{"tab", "b"}})["ok"], true);
  ASSERT_TRUE(collect_text(desk, "b", "system", kExitNotice));
  // The write is refused because stop leaves the tab with no session, unlike a tab whose program
  // ended by itself, where the write fails with a broken pipe.
  EXPECT_EQ(desk.call("write_torvin_terminal", {{"data", "late\n"}, {"tab", "b"}})["error"], "终端尚未启动");
  ASSERT_TRUE(type("a", "x2"));
  ASSERT_TRUE(type("", "z2"));
  ASSERT_TRUE(collect_text(desk, "a", "stdout", "<x2>\n"));
  ASSERT_TRUE(collect_text(desk, "main", "stdout", "<z2>\n"));
  // With no arguments the stop goes to "main", the same tab that a spawn without a name uses.
  ASSERT_EQ(desk.call("stop_torvin_terminal")["ok"], true);
  ASSERT_TRUE(collect_text(desk, "main", "system", kExitNotice));
  ASSERT_TRUE(type("a", "x3"));
  ASSERT_TRUE(collect_text(desk, "a", "stdout", "<x3>\n"));

  // Each session ended with one notice; output never crossed tabs.
  EXPECT_EQ(text_of(desk.events, "a", "system"), kExitNotice);
  EXPECT_EQ(text_of(desk.events, "b", "system"), kExitNotice);
  // The text spans both sessions of "a": <x> came from the first, the rest from its replacement.
  // Exact equality also rules out echoed input and carriage returns, which a terminal would
  // normally add.
  EXPECT_EQ(text_of(desk.events, "a", "stdout"), "<x>\n<x2>\n<x3>\n");
  EXPECT_EQ(text_of(desk.events, "b", "stdout"), "<y>\n<y2>\n");
  EXPECT_EQ(text_of(desk.events, "main", "stdout"), "<z>\n<z2>\n");
  EXPECT_EQ(desk.finish().value, 0);
}

TEST_F(TerminalTabs, AShellTabRunsTheUsersShellOnAPseudoTerminalOfTheWidgetsSize) {
  // Says where it was started, then becomes a real interactive shell that can answer the stty
  // command below.
  test::write_script(dir_ / "shell", "#!/bin/sh\necho \"shell in $(pwd)\"\nexec /bin/sh -i\n");
  // The CLI path names a file that is never made, so a host that ran the CLI instead of the shell
  // could not pass.
  auto desk = InvokeHost({{"SHELL", (dir_ / "shell").string()}, {"TORVIN_BIN", (dir_ / "no-cli").string()}});
  // The remembered mode is for the CLI: a shell always gets a terminal.
  json args = spawn_args("git");
  args.update({{"program", "shell"}, {"mode", "pipes"}, {"cols", 91}, {"rows", 33}});
  ASSERT_EQ(desk.call("spawn_torvin_terminal", args)["ok"], true);
  ASSERT_TRUE(collect_text(desk, "git", "stdout", "shell in " + dir_.path().string()));
  ASSERT_EQ(desk.call("write_torvin_terminal", {{"tab", "git"}, {"data", "stty size\n"}})["ok"], true);
  // stty prints rows before columns, so cols 91 and rows 33 read as "33 91". The echo of the typed
  // command does not contain these numbers, so only its answer can match.
  ASSERT_TRUE(collect_text(desk, "git", "stdout", "33 91"));
  EXPECT_EQ(desk.finish().value, 0);
}

TEST_F(TerminalTabs, BadTabNamesAndProgramsAreRefusedByName) {
  auto desk = host(kEchoCli);
  // Covers an empty name, a space, 65 characters, a letter outside ASCII, a slash and a value that
  // is not a string.
  for (const json& tab : {json(""), json("a b"), json(std::string(65, 'x')), json("ü"), json("a/b"), json(5)}) {
    SCOPED_TRACE(tab.dump());
    for (const std::string cmd : {"spawn_torvin_terminal", "write_torvin_terminal", "stop_torvin_terminal",
                                  "resize_torvin_terminal", "set_shown_terminal_tab"}) {
      // One set of arguments serves all five commands, so that the tab is what is wrong and not
      // some other missing value.
      const json reply =
          desk.call(cmd, {{"tab", tab}, {"data", "x"}, {"cols", 80}, {"rows", 24}, {"cwd", dir_.path().string()}});
      EXPECT_EQ(reply["ok"], false) << cmd;
      EXPECT_NE(reply["error"].get<std::string>().find("invalid argument `tab`"), std::string::npos) << reply;
    }
  }
  // The tab is 64 characters, one fewer than the refused 65, and the error names the program
  // instead.
  EXPECT_EQ(desk.call("spawn_torvin_terminal", {{"tab", std::string(64, 'x')}, {"program", "vim"}})["error"],
            "invalid argument `program` for command `spawn_torvin_terminal`: expected \"torvin\" or \"shell\"");
  EXPECT_TRUE(desk.events.empty());
  EXPECT_EQ(desk.finish().value, 0);
}

TEST_F(TerminalTabs, TheSeventeenthSessionIsRefusedUntilOneEnds) {
  auto desk = host("exec cat");
  // Fills t0 to t15, sixteen sessions, so t16 is the first one too many.
  for (int i = 0; i < 16; ++i) {
    ASSERT_EQ(desk.call("spawn_torvin_terminal", spawn_args("t" + std::to_string(i)))["ok"], true) << i;
  }
  EXPECT_EQ(desk.call("spawn_torvin_terminal", spawn_args("t16"))["error"], "最多同时运行 16 个终端会话");
  // A start in a tab that has a session replaces it: still sixteen.
  EXPECT_EQ(desk.call("spawn_torvin_terminal", spawn_args("t3"))["ok"], true);
  // The refused start must leave nothing behind in t16, so a write there finds no session.
  EXPECT_EQ(desk.call("write_torvin_terminal", {{"tab", "t16"}, {"data", "x"}})["error"], "终端尚未启动");
  ASSERT_EQ(desk.call("stop_torvin_terminal", {{"tab", "t0"}})["ok"], true);
  // Started straight after the stop's reply, so the place must be free by the time stop answers.
  EXPECT_EQ(desk.call("spawn_torvin_terminal", spawn_args("t16"))["ok"], true);
  ASSERT_EQ(desk.call("write_torvin_terminal", {{"tab", "t16"}, {"data", "seen\n"}})["ok"], true);
  ASSERT_TRUE(collect_text(desk, "t16", "stdout", "seen\n"));
  EXPECT_EQ(desk.finish().value, 0);
}

TEST_F(TerminalTabs, AKeystrokeIsAnsweredWhileADoctorRunTakesSixSeconds) {
  // The same script serves both uses: called with doctor it sleeps six seconds, with anything else
  // it becomes cat and echoes the keys.
  auto desk = host("case \"$1\" in doctor) sleep 6; echo healthy;; *) exec cat;; esac");
  ASSERT_EQ(desk.call("spawn_torvin_terminal", spawn_args("a"))["ok"], true);
  const int doctor = desk.send("run_torvin_doctor");
  const auto sent = std::chrono::steady_clock::now();
  // A second tab starts and both answer keys while the doctor runs.
  const int start = desk.send("spawn_torvin_terminal", spawn_args("b"));
  desk.send("write_torvin_terminal", {{"tab", "a"}, {"data", "key-a\n"}});
  desk.send("write_torvin_terminal", {{"tab", "b"}, {"data", "key-b\n"}});
  bool started = false;
  bool doctor_done = false;
  while (text_of(desk.events, "a", "stdout").find("key-a") == std::string::npos ||
         text_of(desk.events, "b", "stdout").find("key-b") == std::string::npos) {
    auto line = desk.next(10s);
    ASSERT_TRUE(line.has_value());
    if (line->contains("event")) desk.events.push_back(*line);
    // An event line has no id; the lookup then yields null, which equals neither number. The event
    // was copied into the list before this lookup could add the empty key.
    if ((*line)["id"] == start) started = (*line)["ok"] == true;
    if ((*line)["id"] == doctor) doctor_done = true;
  }
  const auto answered = std::chrono::steady_clock::now() - sent;
  EXPECT_TRUE(started);
  // Not behind the doctor: answered long before its six seconds. (The time
  // itself, well under 100 ms here, is the benchmarks' to measure.)
  EXPECT_FALSE(doctor_done);
  EXPECT_LT(answered, 3s);
  // Reads on until the doctor has answered, so that finish is not called with its run still under
  // way.
  while (!doctor_done) {
    auto line = desk.next(30s);
    ASSERT_TRUE(line.has_value());
    if ((*line)["id"] == doctor) doctor_done = true;
  }
  EXPECT_EQ(desk.finish().value, 0);
}

TEST_F(TerminalTabs, StopEndsAJobTheCliPutInAGroupOfItsOwnInBothModes) {
  for (const std::string mode : {"pipes", "pty"}) {
    SCOPED_TRACE(mode);
    // Removes the file left by the previous mode, whose old pid could otherwise be read as this
    // job's.
    std::filesystem::remove(dir_ / "job");
    // set -m puts the background sleep in a process group of its own, so a signal sent only to the
    // CLI's group would miss it.
    auto desk = host("set -m\nsleep 304 &\necho $! > job\necho ready\nexec cat");
    const pid_t job = start_and_read_pid(desk, mode, "ready", "job");
    ASSERT_GT(job, 0);
    ASSERT_TRUE(process_exists(job));
    ASSERT_EQ(desk.call("stop_torvin_terminal", {{"tab", "a"}})["ok"], true);
    // The job sleeps for 304 seconds, so going within 5 cannot be its own doing.
    EXPECT_TRUE(gone_within(job, 5s));
    // When the check above fails, the job is killed here so that it does not outlive the test.
    if (process_exists(job)) ::kill(job, SIGKILL);
    EXPECT_EQ(desk.finish().value, 0);
  }
}

TEST_F(TerminalTabs, ASessionEndsOnceAfterItsProgramIsReapedAndWritesThenFailInBothModes) {
  for (const std::string mode : {"pipes", "pty"}) {
    SCOPED_TRACE(mode);
    // A "go" left from the first mode would let the second program exit at once.
    std::filesystem::remove(dir_ / "go");
    std::filesystem::remove(dir_ / "pid");
    // The program closes its output early and runs on until told.
    auto desk = host("echo $$ > pid\necho up\nexec >/dev/null 2>&1\n"
                     "while [ ! -f go ]; do sleep 0.02; done\nexit 3");
    const pid_t program = start_and_read_pid(desk, mode, "up", "pid");
    ASSERT_GT(program, 0);
    // Its streams have closed (pipes) but it runs: not ended yet.
    std::this_thread::sleep_for(300ms);
    // The loop never reads this input; the write succeeds only because the session is still held
    // as running.
    EXPECT_EQ(desk.call("write_torvin_terminal", {{"tab", "a"}, {"data", "still\n"}})["ok"], true);
    EXPECT_EQ(text_of(desk.events, "a", "system"), "");
    EXPECT_TRUE(attention_of(desk.events).empty());

    test::write_file(dir_ / "go", "");
    ASSERT_TRUE(collect(desk, [](const std::vector<json>& events) { return !attention_of(events).empty(); }));
    // Nothing is waited for between the attention event and this check, so the exit notice must
    // come before that event.
    EXPECT_EQ(text_of(desk.events, "a", "system"), kExitNotice);
    // Ended, and kept unreaped while the tab holds it, so that its number
    // cannot pass to another program before the tab's stop.
    EXPECT_EQ(test::process_state(program), 'Z');
    // No tab was ever named as shown, so "a" counts as unseen and its end is reported, with the 3
    // from the script's exit.
    EXPECT_EQ(attention_of(desk.events).front(),
              (json{{"tab", "a"}, {"kind", "ended"}, {"message", "已结束（退出码 3）"}}));
    EXPECT_EQ(desk.call("write_torvin_terminal", {{"tab", "a"}, {"data", "late\n"}})["error"],
              "Broken pipe (os error 32)");
    EXPECT_EQ(desk.call("stop_torvin_terminal", {{"tab", "a"}})["ok"], true);
    // An unreaped process keeps its /proc entry, so its absence here shows that stop had reaped it
    // before replying.
    EXPECT_FALSE(process_exists(program));
    EXPECT_EQ(desk.finish().value, 0);
    // One notice, the stop after the end adding none.
    EXPECT_EQ(text_of(desk.events, "a", "system"), kExitNotice);
  }
}

TEST_F(TerminalTabs, ATabTheUserDoesNotLookAtAsksForAttentionAndTheShownOneDoesNot) {
  auto desk = host("exec cat");
  ASSERT_EQ(desk.call("set_shown_terminal_tab", {{"tab", "a"}})["ok"], true);
  ASSERT_EQ(desk.call("spawn_torvin_terminal", spawn_args("a"))["ok"], true);
  ASSERT_EQ(desk.call("spawn_torvin_terminal", spawn_args("b"))["ok"], true);
  struct Case {
    std::string tab;
    std::string written;  // echoed by cat
    std::optional<std::string> expected;  // "kind:message", or nothing
  };
  // The cases pair near-alikes: an OSC 9 text asks for attention while the 9;4 form does not, and
  // a BEL that merely closes a title sequence is not taken for a bell. The last case sends a bell
  // and a message to the shown tab, which must stay silent.
  const std::vector<Case> cases = {
      {"b", "\a", "bell:需要你的操作"},
      {"b", "\x1b]9;构建完成\a", "message:构建完成"},
      {"b", "\x1b]9;4;1;50\a", std::nullopt},
      {"b", "\x1b]777;notify;torvin;等待批准\x1b\\", "message:torvin：等待批准"},
      {"b", "\x1b]99;;你好\x1b\\", "message:你好"},
      {"b", "\x1b]2;标题\a", std::nullopt},
      {"a", "\a\x1b]9;shown\a", std::nullopt},
  };
  int mark = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    // Shown for a moment, "b" loses the mark an earlier case gave it.
    ASSERT_EQ(desk.call("set_shown_terminal_tab", {{"tab", "b"}})["ok"], true);
    ASSERT_EQ(desk.call("set_shown_terminal_tab", {{"tab", "a"}})["ok"], true);
    const std::size_t before = attention_of(desk.events).size();
    // A marker behind it in the same tab: whatever the case asks comes first.
    const std::string marker = "mark" + std::to_string(++mark);
    ASSERT_EQ(desk.call("write_torvin_terminal", {{"tab", c.tab}, {"data", c.written + marker}})["ok"], true);
    ASSERT_TRUE(collect_text(desk, c.tab, "stdout", marker));
    const auto found = attention_of(desk.events);
    std::vector<std::string> asked;
    for (std::size_t i = before; i < found.size(); ++i) {
      EXPECT_EQ(found[i]["tab"], "b");
      asked.push_back(found[i]["kind"].get<std::string>() + ":" + found[i]["message"].get<std::string>());
    }
    EXPECT_EQ(asked, c.expected ? std::vector<std::string>{*c.expected} : std::vector<std::string>{});
  }
  // Marked once until shown, however often it rings.
  ASSERT_EQ(desk.call("write_torvin_terminal", {{"tab", "b"}, {"data", "\a\a\x1b]9;again\a\a"}})["ok"], true);
  ASSERT_EQ(desk.call("write_torvin_terminal", {{"tab", "b"}, {"data", "\aquiet"}})["ok"], true);
  ASSERT_TRUE(collect_text(desk, "b", "stdout", "quiet"));
  // Four of the cases asked, and the burst adds one: "b" lost its mark at the start of the last
  // case, so its first bell counts and the rest do not, 4 + 1 = 5.
  EXPECT_EQ(attention_of(desk.events).size(), 5u);
  // Another view shown: the tab "a" asks too.
  ASSERT_EQ(desk.call("set_shown_terminal_tab")["ok"], true);
  ASSERT_EQ(desk.call("write_torvin_terminal", {{"tab", "a"}, {"data", "\a"}})["ok"], true);
  // Looks at the newest entry, because the earlier ones all belong to "b".
  ASSERT_TRUE(collect(desk, [](const std::vector<json>& events) {
    const auto found = attention_of(events);
    return !found.empty() && found.back()["tab"] == "a";
  }));
  EXPECT_EQ(desk.finish().value, 0);
}

TEST_F(TerminalTabs, TheNotificationSwitchIsRememberedBesideTheMode) {
  // The file has no notifications key, so the first read shows the default, true. The key "later"
  // stands for a setting this host does not know and must keep.
  test::write_file(dir_ / "data" / "Torvin Desk" / "terminal.json", R"({"mode": "pty", "later": 1})");
  {
    auto desk = host("exec cat");
    EXPECT_EQ(desk.call("get_terminal_notifications")["value"], true);
    EXPECT_EQ(desk.call("set_terminal_notifications", {{"enabled", false}})["ok"], true);
    EXPECT_EQ(desk.call("get_terminal_notifications")["value"], false);
    // A value that is not a boolean is refused, and the next host still reads false, so the
    // refusal changed nothing.
    EXPECT_EQ(desk.call("set_terminal_notifications", {{"enabled", "no"}})["ok"], false);
    EXPECT_EQ(desk.finish().value, 0);
  }
  // The first host has finished by now, so the values read here can only come from the file.
  auto desk = host("exec cat");
  EXPECT_EQ(desk.call("get_terminal_notifications")["value"], false);
  EXPECT_EQ(desk.call("get_terminal_mode")["value"], "pty");
  EXPECT_EQ(desk.call("set_terminal_mode", {{"mode", "pipes"}})["ok"], true);
  // Saving the mode must keep both the switch and the unknown key. The texts are parsed first, so
  // key order and spacing do not matter.
  EXPECT_EQ(json::parse(test::read_file(dir_ / "data" / "Torvin Desk" / "terminal.json")),
            (json{{"mode", "pipes"}, {"later", 1}, {"notifications", false}}));
  EXPECT_EQ(desk.finish().value, 0);
}

}  // namespace
}  // namespace desk

// Sessions through torvin-desk-invoke: kept apart from one another, input
// that never blocks the desk, and the pseudo-terminal with real programs.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace desk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::InvokeHost;

constexpr std::string_view kQueueFull = "终端输入队列已满";

// The text of one session's stream, from the events seen so far.
std::string text_of(const std::vector<json>& events, std::uint64_t session,
                    std::string_view stream) {
  std::string text;
  for (const auto& event : events) {
    if (event["event"] != "terminal-output") continue;
    const auto& payload = event["payload"];
    if (payload["session"] == session && payload["stream"] == stream) {
      text += payload["data"].get<std::string>();
    }
  }
  return text;
}

// Reads lines until the session's stream holds `part`.
::testing::AssertionResult collect_until(InvokeHost& host, std::uint64_t session,
                                         std::string_view stream, std::string_view part,
                                         std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (text_of(host.events, session, stream).find(part) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto line = left.count() > 0 ? host.next(left) : std::nullopt;
    if (!line) {
      return ::testing::AssertionFailure()
             << "session " << session << " " << stream << " never showed '" << part << "'; it has '"
             << text_of(host.events, session, stream) << "'";
    }
    if (line->contains("event")) host.events.push_back(*line);
  }
  return ::testing::AssertionSuccess();
}

// Gone, or only a zombie waiting for a parent that is not ours to reap.
bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && line.substr(close + 2, 1) == "Z";
}

bool wait_until_ended(pid_t pid, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!process_ended(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}


TEST(TerminalSessions, StopThenStartWhileAGrandchildHoldsThePipes) {
  struct Case {
    std::string name;
    std::string launcher;  // put before the grandchild's command
    bool grandchild_ends;  // one that left the session's group outlives it
  };
  const std::vector<Case> cases = {
      {"in the session's group", "", true},
      {"in a session of its own", "setsid", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    // The grandchild names itself only once it runs, so it has left the
    // group (or not) before the CLI says it is ready and the test stops it.
    test::write_script(dir / "cli", "#!/bin/sh\n" + c.launcher +
                                        " sh -c 'echo $$ > grandchild.tmp && "
                                        "mv grandchild.tmp grandchild && exec sleep 300' &\n"
                                        "while [ ! -f grandchild ]; do sleep 0.01; done\n"
                                        "printf 'ready\\n'\nexec cat\n");
    InvokeHost host({{"TORVIN_BIN", (dir / "cli").string()}});
    ASSERT_EQ(host.call("spawn_torvin_terminal", {{"cwd", dir.path().string()}, {"session", 7}})["ok"],
              true);
    ASSERT_TRUE(collect_until(host, 7, "stdout", "ready\n"));
    const pid_t grandchild = test::read_pid(dir / "grandchild");
    ASSERT_GT(grandchild, 0);
    // The new session's CLI names its own grandchild, which the test ends too.
    std::filesystem::remove(dir / "grandchild");

    // Both at once, as a page sends them when the user restarts.
    const int stop = host.send("stop_torvin_terminal");
    const int start =
        host.send("spawn_torvin_terminal", {{"cwd", dir.path().string()}, {"session", 8}});
    for (int answered = 0; answered < 2;) {
      auto line = host.next(30s);
      ASSERT_TRUE(line.has_value());
      if (line->contains("event")) {
        host.events.push_back(*line);
        continue;
      }
      EXPECT_TRUE((*line)["id"] == stop || (*line)["id"] == start);
      EXPECT_EQ((*line)["ok"], true) << line->dump();
      ++answered;
    }
    // The old session's pumps have let go, whoever still holds its pipes.
    ASSERT_TRUE(collect_until(host, 7, "system", "[torvin 会话已退出]"));
    ASSERT_TRUE(collect_until(host, 8, "stdout", "ready\n"));
    EXPECT_EQ(host.call("write_torvin_terminal", {{"data", "ping\n"}})["ok"], true);
    ASSERT_TRUE(collect_until(host, 8, "stdout", "ready\nping\n"));
    EXPECT_EQ(c.grandchild_ends, wait_until_ended(grandchild, c.grandchild_ends ? 10s : 500ms));

    // Every event names its session; nothing of the old one under the new id.
    for (const auto& event : host.events) {
      const auto& payload = event["payload"];
      ASSERT_TRUE(payload["session"] == 7 || payload["session"] == 8) << event.dump();
    }
    EXPECT_EQ(text_of(host.events, 8, "system"), "");
    EXPECT_EQ(text_of(host.events, 8, "stdout"), "ready\nping\n");
    EXPECT_EQ(text_of(host.events, 7, "stdout"), "ready\n");

    EXPECT_EQ(host.call("stop_torvin_terminal")["ok"], true);
    ASSERT_TRUE(collect_until(host, 8, "system", "[torvin 会话已退出]"));
    EXPECT_EQ(host.finish().value, 0);
    if (!c.grandchild_ends) {
      ::kill(grandchild, SIGKILL);
      if (const pid_t second = test::read_pid(dir / "grandchild"); second > 0) ::kill(second, SIGKILL);
    }
  }
}

TEST(TerminalSessions, WithoutAChosenIdentityEachSessionGetsItsOwn) {
  test::TempDir dir;
  test::write_script(dir / "cli", "#!/bin/sh\nprintf 'hi\\n'\n");
  InvokeHost host({{"TORVIN_BIN", (dir / "cli").string()}});
  // The sessions of the CLI's lines. A line can come before the start's
  // answer (call() keeps it then) or after it.
  const auto ids_seen = [&] {
    std::vector<json> ids;
    for (const auto& event : host.events) {
      if (event["event"] == "terminal-output" && event["payload"]["stream"] == "stdout") {
        ids.push_back(event["payload"]["session"]);
      }
    }
    return ids;
  };
  for (std::size_t round = 0; round < 2; ++round) {
    ASSERT_EQ(host.call("spawn_torvin_terminal", {{"cwd", dir.path().string()}})["ok"], true);
    while (ids_seen().size() <= round) {
      auto line = host.next(30s);
      ASSERT_TRUE(line.has_value());
      if (line->contains("event")) host.events.push_back(*line);
    }
  }
  const std::vector<json> ids = ids_seen();
  ASSERT_TRUE(ids[0].is_number_unsigned());
  EXPECT_GT(ids[0].get<std::uint64_t>(), 0u);
  EXPECT_NE(ids[0], ids[1]);
}

TEST(TerminalSessions, TheEndOfTheHostEndsTheSessionAndWhatItStarted) {
  test::TempDir dir;
  test::write_script(dir / "cli", "#!/bin/sh\nsleep 300 &\necho $! > pid.tmp\nmv pid.tmp pid\nexec cat\n");
  InvokeHost host({{"TORVIN_BIN", (dir / "cli").string()}});
  ASSERT_EQ(host.call("spawn_torvin_terminal", {{"cwd", dir.path().string()}})["ok"], true);
  const pid_t grandchild = test::read_pid(dir / "pid");
  ASSERT_GT(grandchild, 0);
  EXPECT_EQ(host.finish().value, 0);
  EXPECT_TRUE(wait_until_ended(grandchild));
}

TEST(TerminalSessions, TheSessionEndsWithItsCliWhileAJobItLeftHoldsTheStreams) {
  // The CLI leaves a job in the background that keeps its output streams (or
  // its terminal) open and ignores the hang-up a terminal's end sends, prints
  // 64 KiB (more than a stream holds, so it waits on the pumps) and a last
  // line, and exits. The session has ended: all of the CLI's output is
  // shown, then the exit notice; what the job writes afterwards is no longer
  // the session's.
  struct Case {
    std::string name;
    std::string mode;
    std::string job;
  };
  const std::vector<Case> cases = {
      {"pipes, a quiet job", "pipes", "exec sleep 300"},
      {"pipes, a job that keeps writing", "pipes", "while :; do echo tick; sleep 0.05; done"},
      {"pseudo-terminal, a quiet job", "pty", "exec sleep 300"},
      {"pseudo-terminal, a job that keeps writing", "pty",
       "while :; do echo tick; sleep 0.05; done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::write_script(dir / "cli",
                       "#!/bin/sh\n"
                       "sh -c 'trap \"\" HUP; echo $$ > job.tmp && mv job.tmp job && " + c.job +
                           "' &\n"
                       "while [ ! -f job ]; do sleep 0.01; done\n"
                       "head -c 65536 /dev/zero | tr '\\0' x\n"
                       "echo; echo last line\n");
    InvokeHost host({{"TORVIN_BIN", (dir / "cli").string()}});
    const json reply = host.call("spawn_torvin_terminal",
                                 {{"cwd", dir.path().string()}, {"session", 3}, {"mode", c.mode}});
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    const pid_t job = test::read_pid(dir / "job");
    ASSERT_GT(job, 0);

    // Long before the job would end (or never, for the one that writes).
    ASSERT_TRUE(collect_until(host, 3, "system", "[torvin 会话已退出]", 20s));
    const std::string shown = text_of(host.events, 3, "stdout");
    EXPECT_EQ(std::count(shown.begin(), shown.end(), 'x'), 65536);
    EXPECT_NE(shown.find("last line"), std::string::npos);
    EXPECT_FALSE(process_ended(job)) << "the job is the user's to keep";

    // A new start ends what the old session left.
    const json again =
        host.call("spawn_torvin_terminal", {{"cwd", dir.path().string()}, {"session", 4}});
    ASSERT_EQ(again["ok"], true) << again.dump();
    EXPECT_TRUE(wait_until_ended(job));
    EXPECT_EQ(host.finish().value, 0);
    if (!process_ended(job)) ::kill(job, SIGKILL);
  }
}

TEST(TerminalSessions, InputToACliThatDoesNotReadNeverHoldsTheDeskUp) {
  test::TempDir dir;
  // Reads nothing until the file "go" appears, then gives back all it reads.
  test::write_script(dir / "cli",
                     "#!/bin/sh\nprintf 'ready\\n'\n"
                     "while [ ! -e go ]; do sleep 0.05; done\nexec cat\n");
  InvokeHost host({{"TORVIN_BIN", (dir / "cli").string()}});
  ASSERT_EQ(host.call("spawn_torvin_terminal", {{"cwd", dir.path().string()}, {"session", 1}})["ok"],
            true);
  ASSERT_TRUE(collect_until(host, 1, "stdout", "ready\n"));

  // Pieces of 64 KiB, each of its own letter, until the queue is full.
  std::string accepted;
  json refused;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    const std::string piece(64 * 1024, letter);
    const json reply = host.call("write_torvin_terminal", {{"data", piece}}, 10s);
    if (!reply["ok"].get<bool>()) {
      refused = reply;
      break;
    }
    accepted += piece;
  }
  ASSERT_EQ(refused["error"], kQueueFull);
  // The queue's megabyte, plus what the pipe itself took in.
  EXPECT_GE(accepted.size(), 1024u * 1024u);
  EXPECT_LE(accepted.size(), 1024u * 1024u + 256u * 1024u);
  // Other commands, and a keystroke, answer at once while the queue is full.
  EXPECT_TRUE(host.call("get_workspace_cwd", json::object(), 10s)["ok"].get<bool>());
  EXPECT_EQ(host.call("write_torvin_terminal", {{"data", "x"}}, 10s)["error"], kQueueFull);

  // Once the program reads, everything accepted arrives once and in order,
  // and nothing of the refused calls.
  test::write_file(dir / "go", "");
  ASSERT_TRUE(collect_until(host, 1, "stdout", accepted.substr(accepted.size() - 10)));
  EXPECT_EQ(host.call("write_torvin_terminal", {{"data", "end\n"}}, 10s)["ok"], true);
  ASSERT_TRUE(collect_until(host, 1, "stdout", "end\n"));
  EXPECT_TRUE(text_of(host.events, 1, "stdout") == "ready\n" + accepted + "end\n");

  // A stop does not wait for input that a program will never read.
  std::filesystem::remove(dir / "go");
  test::write_script(dir / "cli", "#!/bin/sh\nprintf 'ready\\n'\nexec sleep 300\n");
  ASSERT_EQ(host.call("spawn_torvin_terminal", {{"cwd", dir.path().string()}, {"session", 2}})["ok"],
            true);
  ASSERT_TRUE(collect_until(host, 2, "stdout", "ready\n"));
  for (json reply; !reply.contains("error");) {
    reply = host.call("write_torvin_terminal", {{"data", std::string(256 * 1024, 'q')}}, 10s);
  }
  EXPECT_EQ(host.call("stop_torvin_terminal", json::object(), 10s)["ok"], true);
  ASSERT_TRUE(collect_until(host, 2, "system", "[torvin 会话已退出]", 10s));
  EXPECT_EQ(host.finish().value, 0);
}

// ---- Pseudo-terminal ------------------------------------------------------------

class PseudoTerminal : public ::testing::Test {
 protected:
  // Starts `program` (a script body) as the CLI on a pseudo-terminal.
  void start(std::string_view body, int cols = 80, int rows = 24,
             std::vector<std::pair<std::string, std::string>> env = {}) {
    test::write_script(dir_ / "cli", "#!/bin/sh\n" + std::string(body) + "\n");
    env.emplace_back("TORVIN_BIN", (dir_ / "cli").string());
    host_.emplace(std::move(env));
    const json reply = host_->call("spawn_torvin_terminal", {{"cwd", dir_.path().string()},
                                                             {"session", 5},
                                                             {"mode", "pty"},
                                                             {"cols", cols},
                                                             {"rows", rows}});
    ASSERT_EQ(reply["ok"], true) << reply.dump();
  }
  ::testing::AssertionResult shows(std::string_view part, std::chrono::milliseconds limit = 30s) {
    return collect_until(*host_, 5, "stdout", part, limit);
  }
  void type(std::string_view keys) {
    const json reply = host_->call("write_torvin_terminal", {{"data", keys}});
    ASSERT_EQ(reply["ok"], true) << reply.dump();
  }
  void TearDown() override {
    if (!host_) return;
    EXPECT_EQ(host_->call("stop_torvin_terminal")["ok"], true);
    // One stream on a terminal: one exit notice.
    EXPECT_TRUE(collect_until(*host_, 5, "system", "[torvin 会话已退出]"));
    EXPECT_EQ(host_->finish().value, 0);
    EXPECT_EQ(text_of(host_->events, 5, "stderr"), "");
  }

  test::TempDir dir_;
  std::optional<InvokeHost> host_;
};

TEST_F(PseudoTerminal, AShellGetsATerminalOfTheGivenSize) {
  start("PS1='prompt> ' exec /bin/sh -i", 100, 30);
  ASSERT_TRUE(shows("prompt> "));
  // Enter comes from the widget as a carriage return, as from a keyboard.
  type("stty size; tty; echo \"term=$TERM colorterm=$COLORTERM\"\r");
  ASSERT_TRUE(shows("term=xterm-256color colorterm=truecolor"));
  const std::string text = text_of(host_->events, 5, "stdout");
  EXPECT_NE(text.find("30 100\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("/dev/pts/"), std::string::npos) << text;
}

TEST_F(PseudoTerminal, AResizeReachesTheProgram) {
  start("trap 'stty size' WINCH\nprintf 'ready\\n'\nwhile :; do sleep 0.05; done", 80, 24);
  ASSERT_TRUE(shows("ready"));
  EXPECT_EQ(host_->call("resize_torvin_terminal", {{"cols", 132}, {"rows", 43}})["value"], nullptr);
  ASSERT_TRUE(shows("43 132\r\n"));
}

TEST_F(PseudoTerminal, ControlCInterruptsTheRunningProgram) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  start("exec /usr/bin/python3 -q -c \"import time; print('sleeping', flush=True); "
        "time.sleep(60); print('slept')\"");
  ASSERT_TRUE(shows("sleeping"));
  type("\x03");
  ASSERT_TRUE(shows("KeyboardInterrupt", 20s));
  EXPECT_EQ(text_of(host_->events, 5, "stdout").find("slept"), std::string::npos);
}

TEST_F(PseudoTerminal, ThePythonPromptEditsLinesAndRunsThem) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  start("exec /usr/bin/python3 -q -i");
  ASSERT_TRUE(shows(">>> "));
  // A typo erased with backspace before Enter, as only a terminal allows.
  type("print(6 * 9x\x7f)\r");
  ASSERT_TRUE(shows("54\r\n"));
  type("import time; time.sleep(60)\r");
  std::this_thread::sleep_for(300ms);
  type("\x03");
  ASSERT_TRUE(shows("KeyboardInterrupt", 20s));
}

// ---- Arguments and the remembered mode ------------------------------------------

TEST(TerminalArguments, BadValuesAreRefusedAndTheModeIsRemembered) {
  test::TempDir dir;
  InvokeHost host({{"XDG_DATA_HOME", dir.path().string()}});
  const std::string spawn = "spawn_torvin_terminal";
  const std::string resize = "resize_torvin_terminal";
  struct Case {
    std::string cmd;
    json args;
    std::string error;
  };
  const std::vector<Case> refused = {
      {spawn, {{"session", 0}},
       "invalid argument `session` for command `spawn_torvin_terminal`: number out of range, "
       "expected a whole number from 1 to 9007199254740991"},
      {spawn, {{"session", 9007199254740992ull}},
       "invalid argument `session` for command `spawn_torvin_terminal`: number out of range, "
       "expected a whole number from 1 to 9007199254740991"},
      {spawn, {{"session", "3"}},
       "invalid argument `session` for command `spawn_torvin_terminal`: expected a whole number "
       "from 1 to 9007199254740991, got a string"},
      {spawn, {{"mode", "tty"}},
       "invalid argument `mode` for command `spawn_torvin_terminal`: expected \"pipes\" or \"pty\""},
      {spawn, {{"mode", "pty"}, {"cols", 0}},
       "invalid argument `cols` for command `spawn_torvin_terminal`: number out of range, expected "
       "a whole number from 1 to 65535"},
      {spawn, {{"rows", -4}},
       "invalid argument `rows` for command `spawn_torvin_terminal`: negative number, expected a "
       "whole number from 1 to 65535"},
      {resize, {{"cols", 80}},
       "invalid argument `rows` for command `resize_torvin_terminal`: missing required key `rows`"},
      {resize, {{"cols", 80.5}, {"rows", 24}},
       "invalid argument `cols` for command `resize_torvin_terminal`: expected a whole number from "
       "1 to 65535, got a floating-point number"},
      {resize, {{"cols", 80}, {"rows", 24}}, "终端尚未启动"},
      {"set_terminal_mode", {{"mode", "PTY"}},
       "invalid argument `mode` for command `set_terminal_mode`: expected \"pipes\" or \"pty\""},
      {"set_terminal_mode", json::object(),
       "invalid argument `mode` for command `set_terminal_mode`: missing required key `mode`"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.cmd + " " + c.args.dump());
    EXPECT_EQ(host.call(c.cmd, c.args)["error"], c.error);
  }
  EXPECT_TRUE(host.events.empty());

  const auto document = dir / "Torvin Desk" / "terminal.json";
  EXPECT_EQ(host.call("get_terminal_mode")["value"], "pipes");
  EXPECT_EQ(host.call("set_terminal_mode", {{"mode", "pty"}})["value"], nullptr);
  EXPECT_EQ(host.call("get_terminal_mode")["value"], "pty");
  EXPECT_EQ(json::parse(test::read_file(document)), (json{{"mode", "pty"}}));
  EXPECT_EQ(host.call("set_terminal_mode", {{"mode", "pipes"}})["value"], nullptr);
  EXPECT_EQ(host.call("get_terminal_mode")["value"], "pipes");
  for (const std::string damaged : {"{\"mode\": \"pty\"", "{\"mode\": 1}", "[\"pty\"]",
                                    "{\"mode\": \"vt100\"}"}) {
    test::write_file(document, damaged);
    EXPECT_EQ(host.call("get_terminal_mode")["value"], "pipes") << damaged;
  }
  EXPECT_EQ(host.finish().value, 0);
}

}  // namespace
}  // namespace desk

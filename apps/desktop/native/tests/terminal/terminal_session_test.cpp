// The embedded session driven directly, with small fixture CLIs.
#include <fcntl.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "terminal/process_census.h"
#include "terminal/terminal_commands.h"
#include "terminal/terminal_session.h"
#include "terminal/terminal_state.h"

namespace desk {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

// Runs small shell scripts as the CLI of an in-process session, then checks the commands' answers
// and the events recorded by the app. Starts, writes and stops go through the terminal state,
// while output comes back asynchronously as "terminal-output" events, so the tests poll for text
// or for the "system" exit notice before they assert. That notice follows a session's output,
// which makes it the sign that the streams are complete. Two groups of tests go below the
// commands: one injects a thread starter that fails, the other runs a pump directly on a
// descriptor in the calling thread.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
// The text for EPIPE, which a write gets once no process holds the pipe's read end.
constexpr std::string_view kBrokenPipe = "Broken pipe (os error 32)";

class TerminalSession : public ::testing::Test {
 protected:
  // Writing to a pipe whose reader has gone raises SIGPIPE, which by default would kill the test
  // process. Ignored, the write returns EPIPE instead, and that error is what the broken-pipe test
  // looks for.
  TerminalSession() { std::signal(SIGPIPE, SIG_IGN); }

  // Makes a shell script the active CLI.
  void use_cli(std::string_view body) {
    test::write_script(dir_ / "cli", "#!/bin/sh\n" + std::string(body) + "\n");
    // On a second call, emplace destroys the earlier override before it builds the new one, so two
    // overrides of the variable never overlap.
    cli_env_.emplace("TORVIN_BIN", (dir_ / "cli").string());
  }

  CommandResult spawn(std::optional<std::string> cwd) {
    return spawn_torvin_terminal(app_, state_, cwd);
  }

  // Covers all sessions of the test in recorded order. A test that wants only the newest session's
  // events notes the size beforehand and skips that many.
  std::vector<ordered_json> payloads() {
    std::vector<ordered_json> all;
    for (auto& [name, payload] : app_.events()) {
      // A session that ends on its own also asks for attention.
      if (name == "terminal-output") all.push_back(payload);
    }
    return all;
  }

  // The total since the test began, not per session: after two sessions have ended it is 2. The
  // comparison yields a bool, which adds 0 or 1.
  std::size_t notices() {
    std::size_t count = 0;
    for (const auto& payload : payloads()) count += payload["stream"] == "system";
    return count;
  }

  // `count` is a total, so waiting for a second session's end means asking for 2. Returns false
  // once the limit has passed.
  bool wait_for_notices(std::size_t count, std::chrono::milliseconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (notices() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // Joins the pieces of every session without a separator, so two runs of a script that prints
  // "started\n" read as "started\nstarted\n".
  std::string text_of(std::string_view stream) {
    std::string text;
    for (const auto& payload : payloads()) {
      if (payload["stream"] == stream) text += payload["data"].get<std::string>();
    }
    return text;
  }

  // Searches the joined text, so a part that was split over several events is still found. Text
  // from an earlier session matches too, in which case this returns at once.
  bool wait_for_text(std::string_view stream, std::string_view part,
                     std::chrono::milliseconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (text_of(stream).find(part) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // Probes with a write, because the command answers with this error when the tab has no session.
  void expect_idle() {
    EXPECT_EQ(write_torvin_terminal(state_, "x").error(), "终端尚未启动");
  }

  // Members are destroyed in reverse order: state, app, environment override, and the directory
  // last, so the script's directory outlasts the session that runs in it.
  test::TempDir dir_;
  std::optional<test::ScopedEnv> cli_env_;
  test::RecordingApp app_;
  TerminalState state_;  // after app_: it is torn down first
};

TEST_F(TerminalSession, EchoSessionRunsInItsDirectoryAndStreamsBothOutputs) {
  use_cli(R"sh(printf 'env:%s:%s:%s\n' "$TORVIN_DESK" "$BRISAL_CODE_ENTRYPOINT" "$(pwd)"
while IFS= read -r line; do printf 'out:%s\n' "$line"; printf 'err:%s\n' "$line" >&2; done)sh");
  const auto work = dir_ / "work dir";
  std::filesystem::create_directory(work);

  ASSERT_EQ(spawn(work.string()), ordered_json(nullptr));
  ASSERT_EQ(write_torvin_terminal(state_, "hello\n"), ordered_json(nullptr));
  // The empty write must succeed and add nothing: the full stdout compared below has no extra line
  // between the two inputs.
  ASSERT_EQ(write_torvin_terminal(state_, ""), ordered_json(nullptr));
  ASSERT_EQ(write_torvin_terminal(state_, "第二行\n"), ordered_json(nullptr));
  // The two streams are waited for separately, since seeing the line on one says nothing about
  // whether it has arrived on the other.
  ASSERT_TRUE(wait_for_text("stderr", "err:第二行\n"));
  ASSERT_TRUE(wait_for_text("stdout", "out:第二行\n"));
  EXPECT_EQ(notices(), 0u);

  ASSERT_EQ(stop_torvin_terminal(state_), ordered_json(nullptr));
  ASSERT_TRUE(wait_for_notices(1));
  EXPECT_EQ(text_of("stdout"), "env:1:torvin-desk:" + work.string() + "\nout:hello\nout:第二行\n");
  EXPECT_EQ(text_of("stderr"), "err:hello\nerr:第二行\n");
  // One notice for the session, after both of its streams.
  EXPECT_EQ(text_of("system"), "\r\n[torvin 会话已退出]\r\n");
  EXPECT_EQ(payloads().back()["stream"], "system");
  // The payload's members in the order the page's type declares them, all
  // naming the one session.
  const auto session = payloads().front()["session"];
  EXPECT_TRUE(session.is_number_unsigned());
  for (const auto& payload : payloads()) {
    ASSERT_EQ(payload.size(), 4u);
    EXPECT_EQ(payload["tab"], "main");
    EXPECT_EQ(payload.begin().key(), "stream");
    EXPECT_EQ(payload["session"], session);
  }
  expect_idle();
}

TEST_F(TerminalSession, ACliThatExitsOnItsOwnLeavesABrokenPipeUntilStopped) {
  use_cli("exit 0");
  ASSERT_EQ(spawn(dir_.path().string()), ordered_json(nullptr));
  ASSERT_TRUE(wait_for_notices(1));
  // The script prints nothing, so the exit notice is the only payload.
  EXPECT_EQ(payloads().size(), 1u);

  // Both outputs closing does not mean the input has: an exiting process's
  // files are released in no fixed order, so a write can still land in the
  // pipe for a moment. It must turn into the broken pipe, and stay one.
  CommandResult late = write_torvin_terminal(state_, "late\n");
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (late.has_value() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    late = write_torvin_terminal(state_, "late\n");
  }
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), kBrokenPipe);
  EXPECT_EQ(write_torvin_terminal(state_, "late\n").error(), kBrokenPipe);
  // An empty write still succeeds on the broken pipe, while the same call without any session
  // fails.
  EXPECT_EQ(write_torvin_terminal(state_, "").value(), ordered_json(nullptr));
  EXPECT_EQ(stop_torvin_terminal(state_), ordered_json(nullptr));
  expect_idle();
  // Stopping a session that ended by itself must not produce a second notice.
  EXPECT_EQ(notices(), 1u);
}

// 4 MB of bells from a tab nobody looks at: the tab is marked once, and its
// attention and its end travel in its own lane, the end behind its last byte.
TEST_F(TerminalSession, AFloodOfBellsMarksTheTabOnceAndItsEndFollowsItsOutputInItsLane) {
  // tr turns each of the 4194304 zero bytes (4 * 1024 * 1024) into a bell, so the count below
  // shows whether any was lost or doubled.
  use_cli("head -c 4194304 /dev/zero | tr '\\000' '\\007'; printf 'last bytes'; exit 4");
  ASSERT_EQ(spawn_torvin_terminal(app_, state_, dir_.path().string(), SessionOptions{{}, TerminalMode::Pipes, {}, "b"}),
            ordered_json(nullptr));
  ASSERT_TRUE(wait_for_notices(1, 60s));
  const auto events = app_.events();
  const auto lanes = app_.lanes();
  // Events and lanes are two separate snapshots paired by index below, so their sizes must agree
  // first.
  ASSERT_EQ(events.size(), lanes.size());
  std::size_t attention = 0;
  std::size_t bells = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& [name, payload] = events[i];
    EXPECT_EQ(lanes[i], "b") << name;
    attention += name == "terminal-attention";
    if (name == "terminal-output" && payload["stream"] == "stdout") {
      bells += std::ranges::count(payload["data"].get<std::string>(), '\a');
    }
  }
  EXPECT_EQ(bells, 4194304u);
  // The first bell marked it; the rest and the end found it marked.
  EXPECT_EQ(attention, 1u);
  EXPECT_EQ(events.back().first, "terminal-output");
  EXPECT_EQ(events.back().second["stream"], "system");
  EXPECT_TRUE(text_of("stdout").ends_with("last bytes"));
}

// Output as the page must see it, however the child's writes fall across reads.
TEST_F(TerminalSession, OutputArrivesWholeAcrossReads) {
  const std::string line = "中文输出 ok\n";
  std::string many_lines;
  // Each line is 16 bytes: four characters of 3 bytes, " ok" and the newline. The whole text is
  // 1,600,000 bytes, far more than one read can take.
  for (int i = 0; i < 100000; ++i) many_lines += line;
  struct Case {
    std::string name;
    std::string script;
    std::string expected;
  };
  // The octal escapes 344 270 255 are E4 B8 AD, the three UTF-8 bytes of 中. In the first case the
  // pause leaves two of them waiting for the third; in the second the stream ends after two, which
  // must give one replacement character, not two.
  const std::vector<Case> cases = {
      {"character split across two writes", R"(printf '\344\270'; sleep 0.3; printf '\255\n')",
       "中\n"},
      {"cut character at end of stream", R"(printf 'a\344\270')", "a" + std::string(kReplacement)},
      {"invalid byte", R"(printf 'a\377b')", "a" + std::string(kReplacement) + "b"},
      {"large output of multi-byte text", "yes '中文输出 ok' | head -n 100000", many_lines},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_cli(c.script);
    const std::size_t before = payloads().size();
    ASSERT_EQ(spawn(dir_.path().string()), ordered_json(nullptr));
    // The case's index plus one, since notices add up over the cases: the first waits for 1, the
    // fourth for 4. The subtraction needs `c` to be a reference into the vector; a copy would
    // break it.
    ASSERT_TRUE(wait_for_notices(static_cast<std::size_t>(&c - cases.data() + 1)));
    ASSERT_EQ(stop_torvin_terminal(state_), ordered_json(nullptr));

    const auto all = payloads();
    std::string text;
    for (auto it = all.begin() + static_cast<std::ptrdiff_t>(before); it != all.end(); ++it) {
      if ((*it)["stream"] != "stdout") continue;
      const auto data = (*it)["data"].get<std::string>();
      // One read each: at most 4096 bytes plus a carried, completed character.
      EXPECT_LE(data.size(), kPumpReadSize + 3);
      // A read that holds only the start of a character must produce no event at all.
      EXPECT_FALSE(data.empty());
      text += data;
    }
    EXPECT_EQ(text.size(), c.expected.size());
    // Compared inside EXPECT_TRUE so that a failure does not print both large texts.
    EXPECT_TRUE(text == c.expected);
  }
}

TEST_F(TerminalSession, ASecondStartReplacesTheFirstSession) {
  use_cli("printf 'started\\n'; exec cat");
  ASSERT_EQ(spawn(dir_.path().string()), ordered_json(nullptr));
  // The first session's line must be recorded before it is replaced. Otherwise it might never
  // arrive, and the doubled "started" expected below would not appear.
  ASSERT_TRUE(wait_for_text("stdout", "started\n"));
  ASSERT_EQ(spawn(dir_.path().string()), ordered_json(nullptr));
  // The first session ends with its notice.
  ASSERT_TRUE(wait_for_notices(1));

  ASSERT_EQ(write_torvin_terminal(state_, "ping\n"), ordered_json(nullptr));
  ASSERT_TRUE(wait_for_text("stdout", "started\nstarted\nping\n"));
  EXPECT_EQ(notices(), 1u);
  ASSERT_EQ(stop_torvin_terminal(state_), ordered_json(nullptr));
  ASSERT_TRUE(wait_for_notices(2));
}

TEST_F(TerminalSession, WithoutASessionStopSucceedsQuietlyAndWriteFails) {
  EXPECT_EQ(stop_torvin_terminal(state_), ordered_json(nullptr));
  EXPECT_EQ(stop_torvin_terminal(state_), ordered_json(nullptr));
  expect_idle();
  EXPECT_EQ(write_torvin_terminal(state_, "").error(), "终端尚未启动");
  // Gives a stray event time to show up; checking at once would prove little.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(app_.events().empty());
}

TEST_F(TerminalSession, AStartThatFailsStopsTheEarlierSessionAndStaysIdle) {
  use_cli("exec cat");
  const auto census = test::take_census();
  const std::string missing = "No such file or directory (os error 2)";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {(dir_ / "missing").string(), missing},
      {"", missing},
      // Cut at the NUL, this would name an existing directory.
      {dir_.path().string() + std::string("\0/missing", 9), "Invalid argument (os error 22)"},
  };
  // Each round first starts a good session, so the failing start has something to stop. The notice
  // that follows belongs to that earlier session.
  for (const auto& [cwd, error] : cases) {
    SCOPED_TRACE("cwd '" + cwd + "'");
    ASSERT_EQ(spawn(dir_.path().string()), ordered_json(nullptr));
    const std::size_t notices_before = notices();
    EXPECT_EQ(spawn(cwd).error(), error);
    EXPECT_TRUE(wait_for_notices(notices_before + 1));
    expect_idle();
    // Compared with the census from before the first start, so anything left over from an earlier
    // round would show here too.
    EXPECT_EQ(test::settled_census(census), census);
  }

  cli_env_.emplace("TORVIN_BIN", (dir_ / "no-such-cli").string());
  // A missing program gives the same text as a missing directory, so the directory here is a valid
  // one.
  EXPECT_EQ(spawn(dir_.path().string()).error(), "No such file or directory (os error 2)");
  expect_idle();
}

TEST_F(TerminalSession, WithoutACwdTheSessionStartsInTheWorkspaceElseHome) {
  use_cli("pwd");
  std::filesystem::create_directory(dir_ / "home");
  std::filesystem::create_directory(dir_ / "data");
  test::ScopedEnv home("HOME", (dir_ / "home").string());
  test::ScopedEnv data("XDG_DATA_HOME", (dir_ / "data").string());
  ASSERT_EQ(spawn(std::nullopt), ordered_json(nullptr));
  ASSERT_TRUE(wait_for_notices(1));
  EXPECT_EQ(text_of("stdout"), (dir_ / "home").string() + "\n");
  EXPECT_EQ(stop_torvin_terminal(state_), ordered_json(nullptr));
}

TEST_F(TerminalSession, APoisonedLockIsReportedAndNoChildIsLeft) {
  use_cli("exec cat");
  const auto census = test::take_census();
  // The throw destroys the guard while the exception is unwinding, which leaves the lock poisoned.
  // Catching it here lets the test go on with the field in that state.
  const auto poison = [](auto& field) {
    try {
      auto held = field.lock();
      throw std::runtime_error("failed while holding the lock");
    } catch (const std::runtime_error&) {
    }
  };
  const std::string poisoned(kPoisonedLockText);

  const auto main_tab = state_.tab(kMainTab);
  poison(main_tab->child);
  EXPECT_EQ(spawn(dir_.path().string()).error(), poisoned);
  EXPECT_EQ(stop_torvin_terminal(state_).error(), poisoned);
  // The start that could not be stored took its child down again.
  expect_idle();
  EXPECT_EQ(test::settled_census(census), census);

  // Poisoned only now because a write reports this lock's state: expect_idle() above still needed
  // the plain "not started" answer.
  poison(main_tab->input);
  EXPECT_EQ(write_torvin_terminal(state_, "x").error(), poisoned);
  EXPECT_EQ(spawn(dir_.path().string()).error(), poisoned);
  EXPECT_EQ(test::settled_census(census), census);
}

TEST_F(TerminalSession, APumpThatCannotStartFailsTheStartAndTakesTheChildDown) {
  use_cli("printf 'early output\\n'; exec cat");
  const auto census = test::take_census();
  // Two pumps, then the input's writer.
  for (int failing = 0; failing < 3; ++failing) {
    SCOPED_TRACE("failing thread " + std::to_string(failing));
    int started = 0;
    const ThreadStarter starter = [&](std::move_only_function<void()> body)
        -> std::expected<void, std::string> {
      // Counts the calls: with `failing` at 1, the first thread really starts and the second is
      // refused, so the start has a running pump to clean up.
      if (started++ == failing) return std::unexpected(std::string("Resource temporarily unavailable (os error 11)"));
      return start_detached_thread(std::move(body));
    };
    const std::string failure = failing < 2 ? "无法启动终端输出线程：" : "无法启动终端输入线程：";
    // Calls start_session directly, as this is where a thread starter can be passed in.
    EXPECT_EQ(start_session(app_, state_, dir_.path().string(), SessionOptions{}, starter).error(),
              failure + "Resource temporarily unavailable (os error 11)");
    expect_idle();
    EXPECT_EQ(test::settled_census(census), census);
  }
  // Neither pump got to emit anything for a session that never started.
  EXPECT_TRUE(app_.events().empty());
}

TEST_F(TerminalSession, AReadErrorEndsThePumpWithItsTextAndTheNotice) {
  // Reading a directory fails at once, which a pipe cannot be made to do.
  pipe_terminal_output(app_, UniqueFd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), "stdout",
                       PumpOptions{.session = 12});
  // Needs no waiting: the pump ran in this thread and has returned. The error text goes to
  // "stderr" although the pump was reading for "stdout".
  const auto events = payloads();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (ordered_json{{"stream", "stderr"},
                                     {"data", "\r\n终端读取失败：Is a directory (os error 21)\r\n"},
                                     {"session", 12},
                                     {"tab", "main"}}));
  EXPECT_EQ(events[1], (ordered_json{{"stream", "system"},
                                     {"data", "\r\n[torvin 会话已退出]\r\n"},
                                     {"session", 12},
                                     {"tab", "main"}}));
}

TEST_F(TerminalSession, APumpReadsInPiecesOfHalfWhatTheReceiverTakesAtATime) {
  // 16 KiB already in the pipe; the pump reads it in pieces of the size asked
  // for, within the bounds of its reads, and loses nothing.
  std::string text;
  for (int i = 0; text.size() < 16 * 1024; ++i) text += "line " + std::to_string(i) + "\n";
  struct Case {
    std::size_t hint;
    std::size_t largest;
  };
  // Half the hint, held between the two bounds: 3000 gives 1500, 64 KiB gives 32 KiB and is cut to
  // the upper bound, and 10 gives 5 and is raised to the lower one.
  for (const Case c : {Case{std::numeric_limits<std::size_t>::max(), kPumpReadSize}, Case{64 * 1024, kPumpReadSize},
                       Case{3000, 1500}, Case{2048, kPumpMinReadSize}, Case{10, kPumpMinReadSize}}) {
    SCOPED_TRACE("hint " + std::to_string(c.hint));
    test::RecordingApp app;
    app.size_hint = c.hint;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd read_end(fds[0]);
    // The pipe must hold all of the text, because the write below happens before anything reads;
    // with too little room it would block forever.
    ASSERT_EQ(::fcntl(fds[1], F_SETPIPE_SZ, 64 * 1024), 64 * 1024);
    ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    // Returns only at end of stream, which is why the write end had to be closed first.
    pipe_terminal_output(app, std::move(read_end), "stdout");
    std::string received;
    std::size_t largest = 0;
    for (const auto& [event, payload] : app.events()) {
      if (payload["stream"] != "stdout") continue;
      const auto& data = payload["data"].get_ref<const std::string&>();
      received += data;
      largest = std::max(largest, data.size());
    }
    EXPECT_EQ(received, text);
    // Can be exact because the text is ASCII, so no bytes of a cut character are carried into the
    // next piece.
    EXPECT_EQ(largest, c.largest);
  }
}

TEST_F(TerminalSession, PumpsOutlivingTheStateNoLongerReachTheApplication) {
  // cat blocks until stdin closes, so "bye" and "gone" can only be printed after the state has
  // been dropped.
  use_cli("printf 'up\\n'; cat >/dev/null; printf 'bye\\n'; sleep 0.2; printf 'gone\\n'");
  const auto census = test::take_census();
  // A state of its own, so that it can be destroyed while the fixture's app lives on to record any
  // late event.
  auto state = std::make_unique<TerminalState>();
  ASSERT_EQ(spawn_torvin_terminal(app_, *state, dir_.path().string()), ordered_json(nullptr));
  ASSERT_TRUE(wait_for_text("stdout", "up\n"));
  // Dropping the state closes the CLI's stdin; it keeps printing for a while.
  state.reset();
  // Outlasts the script's 0.2 s pause, so both late lines have had time to be printed before their
  // absence is checked.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(text_of("stdout"), "up\n");
  EXPECT_EQ(notices(), 0u);
  EXPECT_EQ(test::settled_census(census), census);
}

}  // namespace
}  // namespace desk

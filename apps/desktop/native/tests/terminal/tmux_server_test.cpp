// The private tmux server and its control-mode client, against the real
// tmux on a socket in a directory each test makes (never the user's own
// server), with a home whose tmux configuration would break everything.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "support/test_support.h"
#include "terminal/tmux_control.h"
#include "terminal/tmux_server.h"

namespace desk {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;
using test::TempDir;

// Whether `done` comes true within the limit, asked every 20 ms.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class Recorder final : public TmuxControlListener {
 public:
  // Runs before each output is taken: a test that stalls here plays a page
  // that does not keep up.
  std::function<void()> before_output;

  void pane_output(int pane, std::string_view bytes) override {
    if (before_output) before_output();
    std::lock_guard lock(mutex_);
    output_[pane].append(bytes);
    changed_.notify_all();
  }
  void pane_restored(int pane, TmuxPaneScreen screen) override {
    std::lock_guard lock(mutex_);
    // The restore comes before any live output of its pane.
    restored_before_output_ = output_[pane].empty();
    restored_[pane] = std::move(screen);
    changed_.notify_all();
  }
  void client_ended(std::string_view reason) override {
    std::lock_guard lock(mutex_);
    ended_ = std::string(reason);
    changed_.notify_all();
  }

  bool wait_for_output(int pane, const std::function<bool(const std::string&)>& done,
                       std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(output_[pane]); });
  }
  bool wait_for_text(int pane, const std::string& text, std::chrono::milliseconds limit = 10s) {
    return wait_for_output(
        pane, [&](const std::string& out) { return out.find(text) != std::string::npos; }, limit);
  }
  std::optional<TmuxPaneScreen> wait_for_restore(int pane) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return restored_.contains(pane); });
    if (!restored_.contains(pane)) return std::nullopt;
    return restored_[pane];
  }
  std::string output(int pane) {
    std::lock_guard lock(mutex_);
    return output_[pane];
  }
  bool restored_before_output() {
    std::lock_guard lock(mutex_);
    return restored_before_output_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, std::string> output_;
  std::map<int, TmuxPaneScreen> restored_;
  bool restored_before_output_ = false;
  std::optional<std::string> ended_;
};

class TmuxServerTest : public ::testing::Test {
 protected:
  TmuxServerTest()
      // A home whose tmux settings would take keys, draw a status line and
      // replace every program with one that exits at once.
      : home_("HOME", (temp_ / "home").string()),
        config_home_("XDG_CONFIG_HOME", (temp_ / "home" / ".config").string()) {
    // As in the desk: a write to a client that has ended fails, and does not
    // end the process.
    std::signal(SIGPIPE, SIG_IGN);
  }

  void SetUp() override {
    const std::string hostile =
        "set -g prefix C-a\nset -g status on\nset -g default-command 'exit 3'\n"
        "set -g remain-on-exit off\nset -g history-limit 5\nbind-key -n a send-keys b\n";
    std::filesystem::create_directories(temp_ / "home" / ".config" / "tmux");
    test::write_file(temp_ / "home" / ".tmux.conf", hostile);
    test::write_file(temp_ / "home" / ".config" / "tmux" / "tmux.conf", hostile);

    const auto config = find_tmux_config(std::nullopt);
    ASSERT_TRUE(config) << "the build tree has no tmux configuration beside the tests";
    options_ = {.directory = temp_ / "tmux", .config = *config, .scope = TmuxScope::Plain};
    auto opened = TmuxServer::open(options_);
    ASSERT_TRUE(opened) << opened.error().text();
    server_.emplace(std::move(*opened));
  }

  void TearDown() override {
    if (server_) (void)run_to_completion(server_->client({"kill-server"}), 10s);
  }

  TmuxSessionSpec shell(const std::string& name, const std::string& script) {
    return {.name = name, .program = "/bin/sh", .args = {"-c", script}, .cwd = temp_.path(),
            .env = {{"COLORTERM", "truecolor"}}, .cols = 80, .rows = 24};
  }

  int start(const TmuxSessionSpec& session) {
    auto pane = server_->new_session(session);
    EXPECT_TRUE(pane) << pane.error().text();
    return pane.value_or(-1);
  }

  std::string tmux_says(std::vector<std::string> args) {
    auto ran = run_to_completion(server_->client(std::move(args)), 10s);
    return ran ? ran->out : std::string();
  }

  TempDir temp_;
  ScopedEnv home_;
  ScopedEnv config_home_;
  TmuxServerOptions options_;
  std::optional<TmuxServer> server_;
};

TEST_F(TmuxServerTest, AProgramsBytesArriveExactlyAndKeystrokesReachIt) {
  // In raw mode the terminal changes no byte on the way in or out. Each
  // program waits for a key, so that all it writes comes after the attach.
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::string bytes = all + "\x1b]2;title\x07\x1b]8;;https://example.org\x1b\\link" +
                            "\x1b]8;;\x1b\\\x1b]9;4;1;50\x07\a\xe4\xb8\xad";
  test::write_file(temp_ / "bytes", bytes);
  const int pane = start(shell("bytes", "stty raw -echo; head -c 1 >/dev/null; cat bytes; printf END; sleep 30"));
  const int keys = start(shell("keys", "stty raw -echo; head -c 4 | od -An -tx1; sleep 30"));
  Recorder recorder;
  auto control = TmuxControl::attach(*server_, "bytes", 80, 24, recorder);
  ASSERT_TRUE(control) << control.error().text();
  ASSERT_TRUE((*control)->send_bytes(pane, "g"));
  ASSERT_TRUE(recorder.wait_for_text(pane, "END"));
  EXPECT_EQ(recorder.output(pane), bytes + "END");

  Recorder key_recorder;
  auto key_control = TmuxControl::attach(*server_, "keys", 80, 24, key_recorder);
  ASSERT_TRUE(key_control) << key_control.error().text();
  ASSERT_TRUE((*key_control)->send_bytes(keys, std::string("\x01\xff;#", 4)));
  EXPECT_TRUE(key_recorder.wait_for_text(keys, "01 ff 3b 23"));
}

TEST_F(TmuxServerTest, TheProgramGetsItsArgumentsDirectoryAndTerminalUnchanged) {
  // Texts tmux would otherwise take as syntax: a command's end, formats,
  // a shell's variables; and a directory whose name is a format.
  const auto odd_dir = temp_ / "#{pane_id} $HOME;";
  std::filesystem::create_directories(odd_dir);
  TmuxSessionSpec session{.name = "args", .program = "/bin/sh",
                       .args = {"-c", "printf '[%s]' \"$@\" \"$(pwd)\" \"$TERM\" \"$COLORTERM\" \"$EXTRA\"; sleep 30",
                                "sh", "a;", "b\\;", "#{pane_id}", "$HOME", "#(echo hi)"},
                       .cwd = odd_dir,
                       .env = {{"COLORTERM", "truecolor"}, {"EXTRA", "x;"}}};
  const int pane = start(session);
  std::string want = "[a;][b\\;][#{pane_id}][$HOME][#(echo hi)][" + odd_dir.string() +
                     "][xterm-256color][truecolor][x;]";
  EXPECT_TRUE(eventually([&] { return server_->capture(pane).value_or("").find(want) != std::string::npos; }))
      << server_->capture(pane).value_or("");

  // A program path with a space, with no arguments: never read as shell.
  const auto spaced = temp_ / "a program";
  test::write_script(spaced, "#!/bin/sh\necho spaced-ok; sleep 30\n");
  const int pane2 = start({.name = "spaced", .program = spaced.string(), .cwd = temp_.path()});
  ASSERT_GE(pane2, 0);
  EXPECT_TRUE(eventually([&] { return server_->capture(pane2).value_or("").find("spaced-ok") != std::string::npos; }));

  // A directory that does not exist fails before tmux is asked.
  auto bad = shell("missing", "true");
  bad.cwd = temp_ / "nope";
  auto failed = server_->new_session(bad);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is_os(ENOENT));
}

TEST_F(TmuxServerTest, ResizingReachesTheProgram) {
  const int pane = start(shell("size", "trap 'echo size=$(stty size)' WINCH; while :; do sleep 0.05; done"));
  Recorder recorder;
  auto control = TmuxControl::attach(*server_, "size", 80, 24, recorder);
  ASSERT_TRUE(control) << control.error().text();
  ASSERT_TRUE((*control)->resize(100, 30));
  EXPECT_TRUE(recorder.wait_for_text(pane, "size=30 100"));
  auto info = server_->pane_info("size");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->cols, 100);
  EXPECT_EQ(info->rows, 30);
  EXPECT_FALSE((*control)->resize(0, 10));
}

TEST_F(TmuxServerTest, ThePaneOutlivesItsClientAndARestoreMissesAndRepeatsNothing) {
  // A counter that never stops: the restore's screen and the live output
  // after it must join without a gap or a number twice.
  const int pane = start(shell("count", "echo before-line; i=0; while :; do i=$((i+1)); echo n$i; sleep 0.005; done"));
  pid_t program = -1;
  {
    Recorder first;
    auto control = TmuxControl::attach(*server_, "count", 80, 24, first);
    ASSERT_TRUE(control) << control.error().text();
    // Some live lines, whichever: the counter started before the attach.
    ASSERT_TRUE(first.wait_for_text(pane, "\r\n"));
    program = server_->pane_info("count").value().pid;
  }  // the client detaches here

  std::this_thread::sleep_for(200ms);
  auto info = server_->pane_info("count");
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->dead);
  EXPECT_EQ(info->pid, program);
  EXPECT_EQ(::kill(program, 0), 0);

  Recorder second;
  auto control = TmuxControl::attach(*server_, "count", 80, 24, second, pane);
  ASSERT_TRUE(control) << control.error().text();
  const auto screen = second.wait_for_restore(pane);
  ASSERT_TRUE(screen);
  EXPECT_NE(screen->lines.find("before-line"), std::string::npos);
  ASSERT_TRUE(second.wait_for_output(pane, [](const std::string& out) {
    return std::count(out.begin(), out.end(), '\n') > 20;
  }));
  EXPECT_TRUE(second.restored_before_output());

  const std::string joined = screen->lines + second.output(pane);
  std::vector<long> numbers;
  const std::regex counter("n([0-9]+)\r?\n");
  for (std::sregex_iterator it(joined.begin(), joined.end(), counter), end; it != end; ++it) {
    numbers.push_back(std::stol((*it)[1]));
  }
  ASSERT_GT(numbers.size(), 20u);
  for (std::size_t i = 1; i < numbers.size(); ++i) {
    ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << "at " << i;
  }
}

TEST_F(TmuxServerTest, AnEndedProgramsPaneKeepsItsScreenAndExitStatus) {
  start(shell("ends", "echo last words; sleep 0.3; exit 7"));
  start(shell("killed", "sleep 0.3; kill -TERM $$"));
  // The status comes a moment after the end.
  std::optional<TmuxPaneInfo> info;
  ASSERT_TRUE(eventually([&] {
    auto found = server_->pane_info("ends");
    if (found) info = *found;
    return found && found->dead && found->exit_status;
  }));
  EXPECT_EQ(info->exit_status, 7);
  EXPECT_FALSE(info->exit_signal);
  const auto screen = server_->capture(info->pane);
  ASSERT_TRUE(screen);
  EXPECT_NE(screen->find("last words"), std::string::npos);
  // tmux writes nothing of its own into the pane.
  EXPECT_EQ(screen->find("Pane is dead"), std::string::npos);

  // A program ended by a signal is dead; tmux 3.3a does not always learn
  // the signal, but when it does it is the right one.
  std::optional<TmuxPaneInfo> killed;
  ASSERT_TRUE(eventually([&] {
    auto found = server_->pane_info("killed");
    if (found) killed = *found;
    return found && found->dead;
  }));
  EXPECT_FALSE(killed->exit_status);
  if (killed->exit_signal) {
    EXPECT_EQ(*killed->exit_signal, SIGTERM);
  }

  auto names = server_->session_names();
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"ends", "killed"}));
  ASSERT_TRUE(server_->kill_session("ends"));
  ASSERT_TRUE(server_->kill_session("killed"));
  // The server ends once it holds no session.
  EXPECT_TRUE(eventually([&] { return !server_->running(); }));
  EXPECT_TRUE(server_->session_names().value().empty());
}

TEST_F(TmuxServerTest, TheUsersTmuxConfigurationChangesNothing) {
  const int pane = start(shell("conf", "echo alive; sleep 30"));
  EXPECT_TRUE(eventually([&] { return server_->capture(pane).value_or("").find("alive") != std::string::npos; }));
  Recorder recorder;
  auto control = TmuxControl::attach(*server_, "conf", 80, 24, recorder);
  ASSERT_TRUE(control);
  EXPECT_EQ(tmux_says({"show-options", "-gv", "prefix"}), "None\n");
  EXPECT_EQ(tmux_says({"show-options", "-gv", "status"}), "off\n");
  EXPECT_EQ(tmux_says({"show-options", "-gv", "history-limit"}), "1000\n");
  EXPECT_EQ(tmux_says({"show-options", "-gwv", "remain-on-exit"}), "on\n");
  EXPECT_EQ(tmux_says({"list-keys"}), "");
  // The key the user's file would have bound reaches the program as typed.
  (void)(*control)->send_bytes(pane, "a");
  EXPECT_FALSE(recorder.wait_for_text(pane, "b", 300ms));
}

TEST_F(TmuxServerTest, AStalledReaderLosesNothing) {
  // About 2 MB: far more than tmux and the terminal hold while waiting.
  const int pane = start(shell("flow", "stty raw -echo; head -c 1 >/dev/null; seq 1 300000; printf DONE; sleep 30"));
  std::string expected;
  for (int i = 1; i <= 300000; ++i) expected += std::to_string(i) + "\n";
  expected += "DONE";

  std::mutex gate_mutex;
  std::condition_variable gate_changed;
  bool stalled = false, released = false;
  Recorder recorder;
  recorder.before_output = [&] {
    std::unique_lock lock(gate_mutex);
    stalled = true;
    gate_changed.notify_all();
    gate_changed.wait(lock, [&] { return released; });
  };
  auto control = TmuxControl::attach(*server_, "flow", 80, 24, recorder);
  ASSERT_TRUE(control) << control.error().text();
  ASSERT_TRUE((*control)->send_bytes(pane, "g"));
  {
    std::unique_lock lock(gate_mutex);
    ASSERT_TRUE(gate_changed.wait_for(lock, 10s, [&] { return stalled; }));
  }
  // While the reader stalls, tmux holds the output back (and usually stops
  // reading the program: tmux 3.3a now and then takes all of it first).
  std::this_thread::sleep_for(1500ms);
  {
    std::lock_guard lock(gate_mutex);
    released = true;
  }
  gate_changed.notify_all();
  ASSERT_TRUE(recorder.wait_for_text(pane, "DONE", 60s));
  EXPECT_TRUE(recorder.output(pane) == expected) << "the bytes differ";
}

TEST(TmuxDirectory, ADirectoryOrSocketOthersCouldUseIsRefusedAndLeftAsItIs) {
  TempDir temp;
  const bool root = ::geteuid() == 0;
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    const char* says;
    bool needs_root;
  } cases[] = {
      {"open to others", [](const auto& p) { std::filesystem::create_directory(p); ::chmod(p.c_str(), 0755); },
       "对其他用户开放", false},
      {"writable by the group", [](const auto& p) { std::filesystem::create_directory(p); ::chmod(p.c_str(), 0770); },
       "对其他用户开放", false},
      {"another user's", [](const auto& p) { std::filesystem::create_directory(p); ::chmod(p.c_str(), 0700); (void)::chown(p.c_str(), 65534, 65534); },
       "属于另一个用户", true},
      {"a link to a private directory", [&](const auto& p) {
         std::filesystem::create_directory(temp / "real");
         ::chmod((temp / "real").c_str(), 0700);
         std::filesystem::create_directory_symlink(temp / "real", p); },
       "不是目录", false},
      {"a file", [](const auto& p) { test::write_file(p, ""); }, "不是目录", false},
      {"a socket that is a file", [](const auto& p) {
         std::filesystem::create_directory(p); ::chmod(p.c_str(), 0700);
         test::write_file(p / "server", ""); },
       "不是套接字", false},
      {"a socket open to others", [](const auto& p) {
         std::filesystem::create_directory(p); ::chmod(p.c_str(), 0700);
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{.sun_family = AF_UNIX};
         std::snprintf(address.sun_path, sizeof address.sun_path, "%s", (p / "server").c_str());
         (void)::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
         ::close(fd);
         ::chmod((p / "server").c_str(), 0666); },
       "对其他用户开放", false},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) continue;
    const auto dir = temp / ("case" + std::to_string(index++));
    c.make(dir);
    struct stat before {};
    ::lstat(dir.c_str(), &before);
    auto prepared = prepare_tmux_directory(dir);
    ASSERT_FALSE(prepared);
    EXPECT_NE(prepared.error().text().find(c.says), std::string::npos) << prepared.error().text();
    EXPECT_NE(prepared.error().text().find(dir.string()), std::string::npos);
    struct stat after {};
    ::lstat(dir.c_str(), &after);
    EXPECT_EQ(before.st_mode, after.st_mode);
    EXPECT_EQ(before.st_uid, after.st_uid);
    // Nor does a server get started there.
    const auto config = find_tmux_config(std::nullopt);
    auto opened = TmuxServer::open({.directory = dir, .config = config.value_or(""), .scope = TmuxScope::Plain});
    EXPECT_FALSE(opened);
  }

  // A fresh one is made private, whatever the umask.
  const auto fresh = temp / "fresh";
  const mode_t old_mask = ::umask(0);
  auto prepared = prepare_tmux_directory(fresh);
  ::umask(old_mask);
  ASSERT_TRUE(prepared) << prepared.error().text();
  struct stat st {};
  ::lstat(fresh.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(TmuxDirectory, ItsPlaceFollowsTheRuntimeDirectory) {
  {
    ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/4242");
    EXPECT_EQ(default_tmux_directory(), std::filesystem::path("/run/user/4242/torvin-desk"));
  }
  for (const auto& value : {std::optional<std::string>{}, std::optional<std::string>{"relative"}}) {
    ScopedEnv runtime("XDG_RUNTIME_DIR", value);
    EXPECT_EQ(default_tmux_directory(),
              std::filesystem::path("/tmp/torvin-desk-" + std::to_string(::geteuid())));
  }
}

TEST(TmuxProgram, AMissingOldOrMismatchedTmuxIsRefusedWithItsReason) {
  // Stand-ins for tmux builds this machine does not have: each answers -V,
  // and the last two answer for a server already on the socket.
  TempDir temp;
  const struct {
    const char* name;
    const char* script;  // empty: no such program
    const char* says;
  } cases[] = {
      {"missing", "", "未找到 tmux"},
      {"too old", "echo 'tmux 3.1c'", "过旧"},
      {"unreadable version", "echo 'tmux banana'", "无法识别"},
      {"another protocol on the socket",
       "case \"$5\" in -V) echo 'tmux 3.3a';; *) echo 'protocol version mismatch (client 8, server 7)' >&2; exit 1;; esac",
       "另一版本"},
      {"another version on the socket",
       "case \"$5\" in -V) echo 'tmux 3.3a';; *) echo '3.4';; esac", "tmux 3.4 的服务器"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto program = temp / ("tmux" + std::to_string(index++));
    // -V comes alone; a server command comes after -S, -f and their values.
    if (*c.script) test::write_script(program, std::string("#!/bin/sh\n[ \"$1\" = -V ] && set -- x x x x -V\n") + c.script + "\n");
    auto opened = TmuxServer::open({.program = program.string(), .directory = temp / "dir",
                                    .config = temp / "conf", .scope = TmuxScope::Plain});
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().text().find(c.says), std::string::npos) << opened.error().text();
  }
}

}  // namespace
}  // namespace desk

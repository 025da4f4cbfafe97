// The desk's private tmux server: sessions that outlive the window live in
// it. It listens on a socket in a directory of the user's own (never the
// user's default tmux server), reads only the desk's configuration file
// (never ~/.tmux.conf or /etc/tmux.conf), and under a systemd user session
// is started in a scope of its own, so that ending the desk's process tree
// leaves it running.
//
// This module starts sessions and asks the server about them with one-shot
// tmux commands; tmux_control.h is the long-lived control-mode client that
// carries a session's output and keystrokes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "platform/process.h"
#include "terminal/tmux_control_stream.h"

namespace desk {

// Control mode with per-pane flow control came with tmux 3.2.
inline constexpr int kTmuxMinimumMajor = 3;
inline constexpr int kTmuxMinimumMinor = 2;

// $XDG_RUNTIME_DIR/torvin-desk when XDG_RUNTIME_DIR is an absolute path,
// else /tmp/torvin-desk-<uid>. Computing it creates nothing.
[[nodiscard]] std::filesystem::path default_tmux_directory();

// The server's socket inside `directory`.
[[nodiscard]] std::filesystem::path tmux_socket_in(const std::filesystem::path& directory);

// Makes `directory` (mode 0700) when it is missing, then checks it and the
// socket in it without following a symbolic link: the directory must be a
// directory of the current user that no one else may enter, and a socket
// already there a socket of the current user that no one else may open.
// Anything else is refused with a text saying why, and nothing is changed.
[[nodiscard]] Result<> prepare_tmux_directory(const std::filesystem::path& directory);

// The desk's tmux configuration among its packaged resources.
[[nodiscard]] std::optional<std::filesystem::path> find_tmux_config(
    const std::optional<std::filesystem::path>& resource_dir);

// Whether a server that is started gets a systemd user scope of its own.
enum class TmuxScope {
  Auto,   // when the user's systemd manager answers
  Plain,  // never (tests, and machines without systemd)
};

struct TmuxServerOptions {
  std::string program = "tmux";  // looked up on PATH without a slash
  std::filesystem::path directory;
  std::filesystem::path config;
  TmuxScope scope = TmuxScope::Auto;
};

struct TmuxSessionSpec {
  // Letters, digits, "-" and "_" only: tmux gives "." and ":" a meaning in
  // targets, so the desk never lets a name carry them.
  std::string name;
  std::string program;
  std::vector<std::string> args;
  std::filesystem::path cwd;
  // Set in the session's environment, over the server's.
  std::vector<std::pair<std::string, std::string>> env;
  int cols = 80;
  int rows = 24;
};

// What tmux knows of a session's one pane.
struct TmuxPaneInfo {
  int pane = -1;  // the N of tmux's pane id %N
  std::string session;
  pid_t pid = -1;  // the program's process id
  bool dead = false;  // the program has ended
  // How it ended, once tmux knows: its exit status, or the signal.
  std::optional<int> exit_status;
  std::optional<int> exit_signal;
  int cols = 0;
  int rows = 0;
  std::string title;  // set by the program (OSC 0/2); tmux's host name when never set
  std::string cwd;    // the program's current directory, as tmux last saw it
};

class TmuxServer {
 public:
  // Checks that tmux is installed and 3.2 or later, prepares and checks the
  // socket directory, and checks a server already answering on the socket:
  // one of another version is refused. Starts nothing.
  [[nodiscard]] static Result<TmuxServer> open(TmuxServerOptions options);

  [[nodiscard]] const TmuxVersion& version() const { return version_; }
  [[nodiscard]] const std::filesystem::path& socket() const { return socket_; }
  [[nodiscard]] const TmuxServerOptions& options() const { return options_; }

  // Whether a server answers on the socket.
  [[nodiscard]] bool running() const;

  // Starts the session's program in a new session of one pane; the server
  // too when none runs. The result is the pane's number. A working directory
  // that is not a directory fails with the operating system's error, before
  // tmux is asked.
  [[nodiscard]] Result<int> new_session(const TmuxSessionSpec& session) const;

  // The desk's sessions, in the order they were made.
  [[nodiscard]] Result<std::vector<std::string>> session_names() const;

  [[nodiscard]] Result<TmuxPaneInfo> pane_info(const std::string& session) const;

  // The pane's screen and history with their attributes, wrapped lines
  // joined, one "\n" after each line.
  [[nodiscard]] Result<std::string> capture(int pane) const;

  // Ends the session and its program (tmux sends it SIGHUP). The server ends
  // by itself once it holds no session.
  [[nodiscard]] Result<> kill_session(const std::string& session) const;

  // The command line of a tmux client on this server: `tmux -S <socket>
  // -f <config>` followed by `args`.
  [[nodiscard]] ProcessSpec client(std::vector<std::string> args) const;

 private:
  TmuxServer(TmuxServerOptions options, TmuxVersion version, std::filesystem::path socket)
      : options_(std::move(options)), version_(std::move(version)), socket_(std::move(socket)) {}

  [[nodiscard]] Result<FinishedRun> run(std::vector<std::string> args) const;
  [[nodiscard]] bool systemd_scope_available() const;

  TmuxServerOptions options_;
  TmuxVersion version_;
  std::filesystem::path socket_;
};

}  // namespace desk

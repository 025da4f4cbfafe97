// Starting child processes. Every child gets only the descriptors it is given
// (0, 1, 2), the default SIGPIPE disposition and an empty signal mask, however
// the desk itself is set up.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/unique_fd.h"

namespace desk {

enum class StdioMode { Inherit, Null, Pipe };

// Where the child stands among the desk's processes. A child in a group or
// session of its own can be ended together with everything it started.
enum class ProcessGroup {
  Inherit,     // the desk's own group
  OwnGroup,    // a new process group led by the child
  OwnSession,  // a new session (and group) led by the child
};

// Whether the child ends when the desk does, even when the desk is killed
// and has no say: the kernel then sends it SIGKILL (Linux's parent-death
// signal). The signal follows the *thread* that started the child, not the
// process: a child started with Kill ends as soon as that thread ends, so it
// is only for children that their starting thread waits for.
enum class ParentDeath { Ignore, Kill };

struct ProcessSpec {
  // A program name without a slash is looked up on the desk's PATH.
  std::string program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> cwd;
  // Added to (or replacing in) the inherited environment.
  std::vector<std::pair<std::string, std::string>> extra_env;
  StdioMode stdin_mode = StdioMode::Inherit;
  StdioMode stdout_mode = StdioMode::Inherit;
  StdioMode stderr_mode = StdioMode::Inherit;
  ProcessGroup group = ProcessGroup::Inherit;
  // A terminal device opened by the child as its standard streams (the
  // three modes above are then ignored). With ProcessGroup::OwnSession it
  // becomes the session's controlling terminal.
  std::optional<std::filesystem::path> terminal;
  // Not with `terminal`.
  ParentDeath parent_death = ParentDeath::Ignore;
};

// Sets an environment variable for the desk itself and for the helpers its
// libraries start (WebKit's web process), while every child started here
// gets the value the desk had before (or none), as if it had never been set.
// Call it before other threads read the environment.
[[nodiscard]] bool set_env_for_desk_only(const std::string& name, const std::string& value);

// The user's environment: the desk's own less what it set for itself, each
// such variable as it was before the desk set it. Every program the desk
// starts (the CLI, `which`, npm, Ghostty, the browser a link opens in) gets
// this, plus only what its caller adds on purpose.
[[nodiscard]] std::vector<std::string> user_environment();

// What the user's environment differs in from the desk's: the variables the
// desk set for itself, each with the value it had before (nothing: unset).
// For launchers that take changes to the desk's environment (GLib's).
[[nodiscard]] std::vector<std::pair<std::string, std::optional<std::string>>> desk_only_variables();

struct ExitStatus {
  enum class Kind { Exited, Signaled };
  Kind kind = Kind::Exited;
  int value = 0;  // exit code, or signal number
  [[nodiscard]] bool success() const { return kind == Kind::Exited && value == 0; }
};

// A started child. The pipe ends asked for at the start can be taken out once.
// A child dropped without being waited for is reaped in the background, so it
// never lingers as a zombie.
class Child {
 public:
  Child() = default;
  Child(pid_t pid, UniqueFd in, UniqueFd out, UniqueFd err);
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] UniqueFd take_stdin() { return std::move(stdin_); }
  [[nodiscard]] UniqueFd take_stdout() { return std::move(stdout_); }
  [[nodiscard]] UniqueFd take_stderr() { return std::move(stderr_); }

  // SIGKILL, unless the child has already been reaped (then a no-op).
  [[nodiscard]] std::expected<void, std::string> kill();
  // SIGKILL to every process of the group the child leads (started with
  // ProcessGroup::OwnGroup or OwnSession), then to the child itself. Safe
  // until the child is reaped: its id cannot name another group before.
  [[nodiscard]] std::expected<void, std::string> kill_group();
  // SIGKILL to every process of the session the child leads, including jobs
  // that a shell moved into groups of their own; then kill_group().
  [[nodiscard]] std::expected<void, std::string> kill_session();
  // A descriptor that becomes readable once the child has ended, for waits
  // on other descriptors beside it. It stays readable until the child is
  // reaped, and does not reap it.
  [[nodiscard]] std::expected<UniqueFd, std::string> exit_watch() const;
  // How the child ended, once it has, without reaping it: until it is
  // reaped its id, and the group and session it leads, can name no other
  // process, so signals sent by that id still reach only what it started.
  // Nothing while it runs, or once it has been reaped elsewhere.
  [[nodiscard]] std::optional<ExitStatus> peek_end() const;
  // Blocks until the child has ended and reaps it.
  ExitStatus wait();
  // Reaps the child if it has ended; nothing while it still runs.
  std::optional<ExitStatus> try_wait();
  [[nodiscard]] bool reaped() const { return status_.has_value(); }

 private:
  void abandon();

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  UniqueFd stdin_, stdout_, stderr_;
};

// SIGKILL to every process of the session `leader` began (started with
// ProcessGroup::OwnSession), jobs in groups of their own included, and to
// its group. Only while the leader is unreaped (running, or ended and not yet
// waited for): once it is reaped and nothing of its session lives, Linux may
// give its id to another program, and the session or group that program
// leads would be killed in its place.
[[nodiscard]] std::expected<void, std::string> kill_session_of(pid_t leader);

// The file a program name starts, looked up on the PATH the way a process
// start does: an empty entry is the working directory, and without a PATH
// the C library's default ("/bin:/usr/bin") is searched. A name with a slash
// is itself. Otherwise the lookup's errno: ENOENT, or EACCES when only files
// that cannot be run were found.
[[nodiscard]] std::expected<std::filesystem::path, int> find_on_path(const std::filesystem::path& program);

[[nodiscard]] std::expected<Child, std::string> spawn_process(const ProcessSpec& launch);

// Starts a program the desk does not keep track of; it is reaped when it ends.
[[nodiscard]] std::expected<void, std::string> spawn_detached(const ProcessSpec& launch);

struct FinishedRun {
  ExitStatus status;
  std::string out;  // raw bytes of stdout
  std::string err;  // raw bytes of stderr
};

// How much of each stream a run keeps: by default all of it. With a limit,
// a stream longer than `head + tail` bytes keeps its start and its end, cut
// at line ends where one is near (else between characters), and a line
// between them says how many bytes were left out. A program whose output
// never stops then cannot fill the desk's memory, nor the page that shows it.
struct OutputLimit {
  std::size_t head = std::numeric_limits<std::size_t>::max();
  std::size_t tail = 0;
};

// Runs a program to completion with stdin on the null device and stdout and
// stderr captured together. When the time limit runs out the child is killed
// and reaped, and the error says that the run timed out.
[[nodiscard]] std::expected<FinishedRun, std::string> run_to_completion(
    ProcessSpec launch, std::chrono::milliseconds time_limit, OutputLimit limit = {});

}  // namespace desk

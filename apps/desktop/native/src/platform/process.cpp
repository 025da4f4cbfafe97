#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>

#include "core/error.h"
#include "platform/fd_io.h"
#include "platform/files.h"

extern char** environ;

namespace desk {
namespace {

ExitStatus decode_status(int raw) {
  if (WIFSIGNALED(raw)) return {ExitStatus::Kind::Signaled, WTERMSIG(raw)};
  return {ExitStatus::Kind::Exited, WEXITSTATUS(raw)};
}

ExitStatus wait_for(pid_t pid) {
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0) {
    if (errno != EINTR) return {ExitStatus::Kind::Signaled, SIGKILL};
  }
  return decode_status(raw);
}

void reap_in_background(pid_t pid) {
  try {
    std::thread([pid] { wait_for(pid); }).detach();
  } catch (...) {
    // Without a thread the child stays a zombie until the desk exits; that is
    // better than blocking the caller.
  }
}

// The variables set with set_env_for_desk_only, with the value each had
// before (nullopt: unset).
std::mutex desk_only_mutex;
std::map<std::string, std::optional<std::string>, std::less<>> desk_only_originals;

// Whether the "NAME=value" item sets one of the variables named by the keys
// of `vars`.
template <typename Vars>
bool sets_any(std::string_view item, const Vars& vars) {
  return std::ranges::any_of(vars, [&](const auto& var) {
    const std::string_view name = var.first;
    return item.size() > name.size() && item.starts_with(name) && item[name.size()] == '=';
  });
}

std::vector<std::string> build_environment(const ProcessSpec& launch) {
  std::vector<std::string> env;
  const std::lock_guard lock(desk_only_mutex);
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view item(*entry);
    if (!sets_any(item, desk_only_originals) && !sets_any(item, launch.extra_env)) env.emplace_back(item);
  }
  for (const auto& [name, original] : desk_only_originals) {
    const std::string item = name + "=" + original.value_or("");
    if (original && !sets_any(item, launch.extra_env)) env.push_back(item);
  }
  for (const auto& [name, value] : launch.extra_env) env.push_back(name + "=" + value);
  return env;
}

std::vector<char*> as_argv(std::vector<std::string>& items) {
  std::vector<char*> argv;
  argv.reserve(items.size() + 1);
  for (auto& item : items) argv.push_back(item.data());
  argv.push_back(nullptr);
  return argv;
}

struct Pipe {
  UniqueFd read, write;
};

std::expected<Pipe, std::string> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_os_error());
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// RAII wrappers for the posix_spawn attribute objects.
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};
struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

}  // namespace

std::vector<std::string> user_environment() { return build_environment(ProcessSpec{}); }

std::vector<std::pair<std::string, std::optional<std::string>>> desk_only_variables() {
  const std::lock_guard lock(desk_only_mutex);
  return {desk_only_originals.begin(), desk_only_originals.end()};
}

bool set_env_for_desk_only(const std::string& name, const std::string& value) {
  const std::lock_guard lock(desk_only_mutex);
  if (!desk_only_originals.contains(name)) {
    const char* before = std::getenv(name.c_str());
    desk_only_originals.emplace(name, before ? std::optional<std::string>(before) : std::nullopt);
  }
  return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

Child::Child(pid_t pid, UniqueFd in, UniqueFd out, UniqueFd err)
    : pid_(pid), stdin_(std::move(in)), stdout_(std::move(out)), stderr_(std::move(err)) {}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    abandon();
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

Child::~Child() { abandon(); }

void Child::abandon() {
  if (pid_ > 0 && !status_) reap_in_background(pid_);
  pid_ = -1;
}

std::expected<void, std::string> Child::kill() {
  if (pid_ <= 0 || status_) return {};
  if (::kill(pid_, SIGKILL) != 0) return std::unexpected(last_os_error());
  return {};
}

std::expected<void, std::string> Child::kill_group() {
  if (pid_ <= 0 || status_) return {};
  // No such group once the child and all it started have ended, or when the
  // child moved itself elsewhere; the child itself is still signalled below.
  if (::kill(-pid_, SIGKILL) != 0 && errno != ESRCH) return std::unexpected(last_os_error());
  return kill();
}

namespace {

// One line of a few hundred bytes, whatever the process calls itself.
constexpr std::size_t kProcStatLimit = 64 * 1024;

// The session id of a process, from /proc/<pid>/stat; nothing for a zombie,
// which holds no resources any more.
std::optional<pid_t> live_session_of(const std::filesystem::path& stat_path) {
  auto text = read_regular_file(stat_path, LinkPolicy::Follow, kProcStatLimit);
  if (!text || text->empty()) return std::nullopt;
  const std::string line = text->substr(0, text->find('\n'));
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::string state;
  pid_t parent = 0, group = 0, session = 0;
  if (!(rest >> state >> parent >> group >> session) || state == "Z") return std::nullopt;
  return session;
}

}  // namespace

std::expected<UniqueFd, std::string> Child::exit_watch() const {
  if (pid_ <= 0 || status_) return std::unexpected(os_error_text(ESRCH));
  // A process descriptor (Linux 5.3): pollable, and it names this child
  // until it is reaped, so no other process can take its place.
  const long fd = ::syscall(SYS_pidfd_open, pid_, 0);
  if (fd < 0) return std::unexpected(last_os_error());
  return UniqueFd(static_cast<int>(fd));
}

std::expected<void, std::string> Child::kill_session() {
  if (pid_ <= 0 || status_) return {};
  DESK_TRY(kill_session_of(pid_));
  return kill();
}

std::expected<void, std::string> kill_session_of(pid_t leader) {
  if (leader <= 0) return std::unexpected(os_error_text(EINVAL));
  // A session has no signal of its own: find its members. A member that
  // forks while the list is read is caught by the next round; a killed
  // process forks no more, so few rounds are ever needed.
  for (int round = 0; round < 8; ++round) {
    bool found = false;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(name));
      if (pid == leader || live_session_of(it->path() / "stat") != leader) continue;
      if (::kill(pid, SIGKILL) == 0) found = true;
    }
    if (!found) break;
  }
  // No such group once all of it has ended.
  if (::kill(-leader, SIGKILL) != 0 && errno != ESRCH) return std::unexpected(last_os_error());
  return {};
}

std::expected<std::filesystem::path, int> find_on_path(const std::filesystem::path& program) {
  if (program.has_parent_path()) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
  int error = ENOENT;
  for (;;) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    const std::filesystem::path candidate = (dir.empty() ? std::filesystem::path(".") : std::filesystem::path(dir)) / program;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      error = EACCES;
    }
    if (colon == std::string_view::npos) return std::unexpected(error);
    dirs.remove_prefix(colon + 1);
  }
}

std::optional<ExitStatus> Child::peek_end() const {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (info.si_pid != pid_) return std::nullopt;  // still running
  if (info.si_code == CLD_EXITED) return ExitStatus{ExitStatus::Kind::Exited, info.si_status};
  return ExitStatus{ExitStatus::Kind::Signaled, info.si_status};
}

ExitStatus Child::wait() {
  if (!status_ && pid_ > 0) status_ = wait_for(pid_);
  return status_.value_or(ExitStatus{});
}

std::optional<ExitStatus> Child::try_wait() {
  if (!status_ && pid_ > 0) {
    int raw = 0;
    const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) status_ = decode_status(raw);
  }
  return status_;
}

namespace {

// The child's side of a start whose child ends with the desk. Only calls that
// are safe between fork and exec in a threaded process; a failure is
// reported through `report` as the errno value.
[[noreturn]] void become_child(const ProcessSpec& launch, pid_t parent, int report, const int stdio[3],
                               const char* program, char* const argv[], char* const envp[]) {
  const auto fail = [report](int error) {
    (void)!::write(report, &error, sizeof error);
    ::_exit(127);
  };
  // Before anything else: should the desk already be gone, so is the child.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  if (::getppid() != parent) ::_exit(127);
  if (launch.group == ProcessGroup::OwnGroup && ::setpgid(0, 0) != 0) fail(errno);
  if (launch.group == ProcessGroup::OwnSession && ::setsid() < 0) fail(errno);
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &plain, nullptr);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  for (int target = 0; target < 3; ++target) {
    if (stdio[target] >= 0 && ::dup2(stdio[target], target) < 0) fail(errno);
  }
  // Nothing beyond 0, 1 and 2 reaches the program; the report's pipe stays
  // open until the exec, which closes it and so tells the desk it worked.
  constexpr unsigned kCloseOnExec = 1u << 2;  // CLOSE_RANGE_CLOEXEC
  if (::syscall(SYS_close_range, 3u, ~0u, kCloseOnExec) != 0) {
    for (int fd = 3; fd < 65536; ++fd) {
      if (fd != report) (void)::close(fd);
    }
  }
  if (launch.cwd && ::chdir(launch.cwd->c_str()) != 0) fail(errno);
  ::execve(program, argv, envp);
  fail(errno);
  ::_exit(127);
}

std::expected<Child, std::string> spawn_ending_with_parent(const ProcessSpec& launch) {
  if (launch.terminal) return std::unexpected(os_error_text(EINVAL));
  const auto found = find_on_path(launch.program);
  if (!found) return std::unexpected(os_error_text(found.error()));
  const std::string program = found->string();
  std::optional<Pipe> in_pipe, out_pipe, err_pipe;
  UniqueFd null_in, null_out;
  int stdio[3] = {-1, -1, -1};
  const auto setup = [&](StdioMode mode, int target, bool child_reads,
                         std::optional<Pipe>& pipe) -> std::expected<void, std::string> {
    if (mode == StdioMode::Null) {
      UniqueFd& null = child_reads ? null_in : null_out;
      if (!null) null.reset(::open("/dev/null", (child_reads ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
      if (!null) return std::unexpected(last_os_error());
      stdio[target] = null.get();
    } else if (mode == StdioMode::Pipe) {
      pipe = DESK_TRY(make_pipe());
      stdio[target] = child_reads ? pipe->read.get() : pipe->write.get();
    }
    return {};
  };
  DESK_TRY(setup(launch.stdin_mode, 0, true, in_pipe));
  DESK_TRY(setup(launch.stdout_mode, 1, false, out_pipe));
  DESK_TRY(setup(launch.stderr_mode, 2, false, err_pipe));
  Pipe report = DESK_TRY(make_pipe());

  std::vector<std::string> argv_items;
  argv_items.push_back(launch.program);
  argv_items.insert(argv_items.end(), launch.args.begin(), launch.args.end());
  auto argv = as_argv(argv_items);
  auto env_items = build_environment(launch);
  auto envp = as_argv(env_items);

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(last_os_error());
  if (pid == 0) become_child(launch, parent, report.write.get(), stdio, program.c_str(), argv.data(), envp.data());
  report.write.reset();
  int error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report.read.get(), &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof error)) {
    (void)wait_for(pid);
    return std::unexpected(os_error_text(error));
  }
  return Child(pid, in_pipe ? std::move(in_pipe->write) : UniqueFd(),
               out_pipe ? std::move(out_pipe->read) : UniqueFd(),
               err_pipe ? std::move(err_pipe->read) : UniqueFd());
}

}  // namespace

std::expected<Child, std::string> spawn_process(const ProcessSpec& launch) {
  if (launch.parent_death == ParentDeath::Kill) return spawn_ending_with_parent(launch);
  SpawnActions fa;
  SpawnAttr sa;

  // Pipes are close-on-exec on the desk's side; dup2 in the child clears the
  // flag on the copies that become 0, 1 and 2.
  std::optional<Pipe> in_pipe, out_pipe, err_pipe;
  const auto setup = [&](StdioMode mode, int target, bool child_reads,
                         std::optional<Pipe>& pipe) -> std::expected<void, std::string> {
    switch (mode) {
      case StdioMode::Inherit:
        return {};
      case StdioMode::Null:
        if (int rc = posix_spawn_file_actions_addopen(&fa.actions, target, "/dev/null",
                                                      child_reads ? O_RDONLY : O_WRONLY, 0);
            rc != 0) {
          return std::unexpected(os_error_text(rc));
        }
        return {};
      case StdioMode::Pipe: {
        pipe = DESK_TRY(make_pipe());
        const int child_end = child_reads ? pipe->read.get() : pipe->write.get();
        posix_spawn_file_actions_adddup2(&fa.actions, child_end, target);
        return {};
      }
    }
    return {};
  };
  if (launch.terminal) {
    // Opened in the child after it has become a session leader, so the
    // device becomes its controlling terminal.
    if (int rc = posix_spawn_file_actions_addopen(&fa.actions, 0, launch.terminal->c_str(), O_RDWR, 0);
        rc != 0) {
      return std::unexpected(os_error_text(rc));
    }
    posix_spawn_file_actions_adddup2(&fa.actions, 0, 1);
    posix_spawn_file_actions_adddup2(&fa.actions, 0, 2);
  } else {
    DESK_TRY(setup(launch.stdin_mode, 0, true, in_pipe));
    DESK_TRY(setup(launch.stdout_mode, 1, false, out_pipe));
    DESK_TRY(setup(launch.stderr_mode, 2, false, err_pipe));
  }

  // Nothing beyond 0, 1 and 2 reaches the child, even descriptors that a
  // library opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);
  if (launch.cwd) posix_spawn_file_actions_addchdir_np(&fa.actions, launch.cwd->c_str());

  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (launch.group == ProcessGroup::OwnSession) {
    // A session's programs expect the terminal's signals to act, even when
    // the desk was started with them ignored (nohup, say).
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGWINCH}) {
      sigaddset(&defaults, sig);
    }
  }
  posix_spawnattr_setsigdefault(&sa.attr, &defaults);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&sa.attr, &empty);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  switch (launch.group) {
    case ProcessGroup::Inherit:
      break;
    case ProcessGroup::OwnGroup:
      flags |= POSIX_SPAWN_SETPGROUP;
      posix_spawnattr_setpgroup(&sa.attr, 0);
      break;
    case ProcessGroup::OwnSession:
      flags |= POSIX_SPAWN_SETSID;
      break;
  }
  posix_spawnattr_setflags(&sa.attr, flags);

  std::vector<std::string> argv_items;
  argv_items.reserve(launch.args.size() + 1);
  argv_items.push_back(launch.program);
  argv_items.insert(argv_items.end(), launch.args.begin(), launch.args.end());
  auto argv = as_argv(argv_items);
  auto env_items = build_environment(launch);
  auto envp = as_argv(env_items);

  pid_t pid = -1;
  // posix_spawnp searches the PATH only for names without a slash, like execvp.
  const int rc = posix_spawnp(&pid, launch.program.c_str(), &fa.actions, &sa.attr, argv.data(),
                              envp.data());
  if (rc != 0) return std::unexpected(os_error_text(rc));

  return Child(pid, in_pipe ? std::move(in_pipe->write) : UniqueFd(),
               out_pipe ? std::move(out_pipe->read) : UniqueFd(),
               err_pipe ? std::move(err_pipe->read) : UniqueFd());
}

std::expected<void, std::string> spawn_detached(const ProcessSpec& launch) {
  // Dropping the handle hands the child to a background reaper.
  DESK_TRY(spawn_process(launch));
  return {};
}

namespace {

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// How far a cut may move to land on a line end.
constexpr std::size_t kLineSearch = 4096;

// One stream of a run, kept whole up to its limit and as its start and end
// beyond it.
class StreamCapture {
 public:
  explicit StreamCapture(OutputLimit limit) : limit_(limit) {}

  void append(std::string_view bytes) {
    if (head_.size() < limit_.head) {
      const std::size_t take = std::min(bytes.size(), limit_.head - head_.size());
      head_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
    }
    if (bytes.empty()) return;
    tail_.append(bytes);
    // Dropped in large steps, so that keeping the end stays linear.
    if (tail_.size() > 2 * limit_.tail + 65536) drop_tail_front(tail_.size() - limit_.tail);
  }

  std::string finish() && {
    if (tail_.size() > limit_.tail) drop_tail_front(tail_.size() - limit_.tail);
    if (omitted_ == 0) return head_ + tail_;
    cut_head_end();
    cut_tail_start();
    std::string text = std::move(head_);
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += "…（中间省略 " + std::to_string(omitted_) + " 字节）…\n";
    return text + tail_;
  }

 private:
  void drop_tail_front(std::size_t count) {
    before_tail_ = tail_[count - 1];
    tail_.erase(0, count);
    omitted_ += count;
  }

  // The start ends after its last line feed when one is near its end, else
  // between two characters.
  void cut_head_end() {
    std::size_t end = head_.size();
    const std::size_t floor = end > kLineSearch ? end - kLineSearch : 0;
    const std::size_t line = head_.rfind('\n');
    if (line != std::string::npos && line + 1 > floor) {
      end = line + 1;
    } else {
      std::size_t lead = end;
      while (lead > 0 && end - lead < 4 && is_continuation(head_[lead - 1])) --lead;
      if (lead > 0) {
        const auto first = static_cast<unsigned char>(head_[lead - 1]);
        const std::size_t length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
        if (end - (lead - 1) < length) end = lead - 1;
      }
    }
    omitted_ += head_.size() - end;
    head_.resize(end);
  }

  // The end starts on a line when one starts near its start, else on a
  // character.
  void cut_tail_start() {
    if (before_tail_ == '\n') return;
    std::size_t start = 0;
    const std::size_t line = tail_.find('\n');
    if (line != std::string::npos && line < kLineSearch && line + 1 < tail_.size()) {
      start = line + 1;
    } else {
      while (start < tail_.size() && start < 3 && is_continuation(tail_[start])) ++start;
    }
    omitted_ += start;
    tail_.erase(0, start);
  }

  OutputLimit limit_;
  std::string head_;
  std::string tail_;
  char before_tail_ = '\n';
  std::uint64_t omitted_ = 0;
};

}  // namespace

std::expected<FinishedRun, std::string> run_to_completion(ProcessSpec launch,
                                                          std::chrono::milliseconds time_limit,
                                                          OutputLimit limit) {
  launch.stdin_mode = StdioMode::Null;
  launch.stdout_mode = StdioMode::Pipe;
  launch.stderr_mode = StdioMode::Pipe;
  Child child = DESK_TRY(spawn_process(launch));

  FinishedRun run;
  StreamCapture out_text(limit);
  StreamCapture err_text(limit);
  UniqueFd out = child.take_stdout();
  UniqueFd err = child.take_stderr();
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  char buffer[65536];
  const auto time_out = [&]() -> std::unexpected<std::string> {
    (void)child.kill();
    child.wait();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time_limit).count();
    return std::unexpected(launch.program + " 运行超时（超过 " + std::to_string(seconds) +
                           " 秒），已终止");
  };
  while (out || err) {
    pollfd fds[2];
    nfds_t count = 0;
    if (out) fds[count++] = {out.get(), POLLIN, 0};
    if (err) fds[count++] = {err.get(), POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return time_out();
    const int ready = ::poll(fds, count, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      const std::string error = last_os_error();
      (void)child.kill();
      child.wait();
      return std::unexpected(error);
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      UniqueFd& fd = (fds[i].fd == out.get()) ? out : err;
      StreamCapture& sink = (fds[i].fd == out.get()) ? out_text : err_text;
      const auto n = read_some(fd.get(), buffer, sizeof buffer);
      if (n && *n > 0) {
        sink.append(std::string_view(buffer, static_cast<std::size_t>(*n)));
      } else {
        fd.reset();
      }
    }
  }
  // Both streams are closed; the child may still be running without them.
  while (!child.try_wait()) {
    if (std::chrono::steady_clock::now() >= deadline) return time_out();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  run.status = child.wait();
  run.out = std::move(out_text).finish();
  run.err = std::move(err_text).finish();
  return run;
}

}  // namespace desk

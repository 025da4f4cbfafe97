#include "terminal/terminal_session.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "cli/launch.h"
#include "core/error.h"
#include "platform/fd_io.h"
#include "platform/process.h"
#include "platform/utf8.h"
#include "terminal/output_signals.h"
#include "terminal/terminal_settings.h"
#include "terminal/terminal_state.h"
#include "workspace/workspace.h"

namespace desk {
namespace fs = std::filesystem;

// ---- Session input ------------------------------------------------------------

// The bytes the program has not taken yet. The command thread writes at once
// when nothing is queued and the program is reading; whatever does not fit
// waits here for the writer thread, so a program that stops reading never
// holds up a command.
class SessionInput {
 public:
  SessionInput(UniqueFd fd, UniqueFd wake) : fd_(std::move(fd)), wake_(std::move(wake)) {}

  std::expected<void, std::string> enqueue(std::string_view data) {
    std::lock_guard lock(mutex_);
    // A queue closed because its program ended still says why writes fail.
    if (closed_ && !error_) return std::unexpected(std::string(kNoSessionText));
    if (data.empty()) return {};
    if (error_) return std::unexpected(*error_);
    // All of a call or nothing of it: a keystroke sequence cut in half would
    // reach the program as something the user never typed.
    if (pending_.size() + data.size() > kInputQueueLimit) {
      return std::unexpected(std::string(kInputQueueFullText));
    }
    if (pending_.empty() && !writing_) {
      data.remove_prefix(DESK_TRY(write_what_fits(data)));
      if (data.empty()) return {};
    }
    pending_.append(data);
    ready_.notify_one();
    return {};
  }

  // The program has ended: what waits is dropped, and later writes fail with
  // `error`, in either mode (a pseudo-terminal would take them still).
  void fail(std::string error) {
    std::lock_guard lock(mutex_);
    if (!error_) error_ = std::move(error);
    pending_.clear();
    pending_.shrink_to_fit();
  }

  // Ends the writer, which then closes the program's input and its own
  // wake-up descriptor: a closed queue holds no descriptor and no thread.
  void close() {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      // Under the lock: the writer closes the descriptor once it has left.
      const std::uint64_t one = 1;
      if (wake_) (void)!::write(wake_.get(), &one, sizeof one);
    }
    ready_.notify_one();
  }

  // The writer thread's body; ends once the queue is closed.
  void drain() {
    std::string chunk;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return closed_ || (!pending_.empty() && !error_); });
        if (closed_) break;
        chunk.assign(pending_, 0, std::min(pending_.size(), kChunk));
        writing_ = true;
      }
      const Written written = write_chunk(chunk);
      std::lock_guard lock(mutex_);
      writing_ = false;
      pending_.erase(0, written.bytes);
      if (written.error) {
        // The program will not read again (it has ended): what is queued is
        // dropped, and later writes say why.
        error_ = written.error;
        pending_.clear();
        pending_.shrink_to_fit();
      }
      if (written.closed) break;
    }
    std::lock_guard lock(mutex_);
    fd_.reset();
    wake_.reset();
  }

 private:
  static constexpr std::size_t kChunk = 64 * 1024;

  struct Written {
    std::size_t bytes = 0;
    std::optional<std::string> error;
    bool closed = false;
  };

  // Writes as much of `data` as the program's input takes without waiting.
  std::expected<std::size_t, std::string> write_what_fits(std::string_view data) {
    std::size_t done = 0;
    while (done < data.size()) {
      auto taken = write_some(fd_.get(), data.substr(done));
      if (!taken) {
        if (taken.error().is_os(EAGAIN) || taken.error().is_os(EWOULDBLOCK)) break;
        return std::unexpected(taken.error().text());
      }
      if (*taken == 0) return std::unexpected(os_error_text(EIO));
      done += *taken;
    }
    return done;
  }

  Written write_chunk(std::string_view chunk) {
    Written written;
    while (written.bytes < chunk.size()) {
      auto taken = write_what_fits(chunk.substr(written.bytes));
      if (!taken) {
        written.error = taken.error();
        return written;
      }
      written.bytes += *taken;
      if (written.bytes < chunk.size()) {
        pollfd fds[2] = {{fd_.get(), POLLOUT, 0}, {wake_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
          written.error = last_os_error();
          return written;
        }
        if (fds[1].revents != 0) {
          written.closed = true;
          return written;
        }
      }
    }
    return written;
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  UniqueFd fd_;
  UniqueFd wake_;  // readable once closed, to end a wait for the program
  std::string pending_;
  bool writing_ = false;  // the writer holds a copy of pending_'s front
  bool closed_ = false;
  std::optional<std::string> error_;
};

InputHandle::InputHandle(std::shared_ptr<SessionInput> input) : input_(std::move(input)) {}

InputHandle& InputHandle::operator=(InputHandle&& other) noexcept {
  if (this != &other) {
    reset();
    input_ = std::move(other.input_);
  }
  return *this;
}

InputHandle::~InputHandle() { reset(); }

void InputHandle::reset() {
  if (input_) input_->close();
  input_.reset();
}

// ---- State, payload, modes ------------------------------------------------------

TerminalState::TerminalState()
    : link_(std::make_shared<PumpLink>()), attention_(std::make_shared<TerminalAttention>()) {}

// A session still running here is left running (a host that quits ends it
// first, through end_session_at_quit), but its pumps must not reach an
// application handle that is being torn down.
TerminalState::~TerminalState() { link_->cut(); }

std::shared_ptr<TabSession> TerminalState::tab(std::string_view name) {
  std::lock_guard lock(tabs_mutex_);
  auto it = tabs_.find(name);
  if (it == tabs_.end()) it = tabs_.emplace(std::string(name), std::make_shared<TabSession>()).first;
  return it->second;
}

std::shared_ptr<TabSession> TerminalState::find_tab(std::string_view name) {
  std::lock_guard lock(tabs_mutex_);
  const auto it = tabs_.find(name);
  return it == tabs_.end() ? nullptr : it->second;
}

void TerminalState::forget_tab(std::string_view name, const std::shared_ptr<TabSession>& session) {
  std::lock_guard lock(tabs_mutex_);
  if (const auto it = tabs_.find(name); it != tabs_.end() && it->second == session) tabs_.erase(it);
}

std::vector<std::pair<std::string, std::shared_ptr<TabSession>>> TerminalState::tabs() {
  std::lock_guard lock(tabs_mutex_);
  return {tabs_.begin(), tabs_.end()};
}

nlohmann::ordered_json to_json(TerminalOutput output) {
  nlohmann::ordered_json payload;
  payload["stream"] = std::move(output.stream);
  payload["data"] = std::move(output.data);
  payload["session"] = output.session;
  payload["tab"] = std::move(output.tab);
  return payload;
}

bool valid_tab_name(std::string_view name) {
  return !name.empty() && name.size() <= 64 && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

std::optional<SessionProgram> parse_session_program(std::string_view name) {
  if (name == "torvin") return SessionProgram::Torvin;
  if (name == "shell") return SessionProgram::Shell;
  return std::nullopt;
}

std::optional<TerminalMode> parse_terminal_mode(std::string_view name) {
  if (name == "pipes") return TerminalMode::Pipes;
  if (name == "pty") return TerminalMode::Pty;
  return std::nullopt;
}

std::string_view terminal_mode_name(TerminalMode mode) {
  return mode == TerminalMode::Pty ? "pty" : "pipes";
}

void PumpLink::attach(AppHandle& app) {
  {
    std::shared_lock lock(mutex_);
    if (app_ == &app) return;
  }
  std::unique_lock lock(mutex_);
  app_ = &app;
}

void PumpLink::cut() {
  std::unique_lock lock(mutex_);
  app_ = nullptr;
}

std::optional<fs::path> PumpLink::resource_dir() const {
  std::shared_lock lock(mutex_);
  return app_ != nullptr ? app_->resource_dir() : std::nullopt;
}

void PumpLink::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  std::shared_lock lock(mutex_);
  if (app_ != nullptr) app_->emit(event, payload);
}

void PumpLink::emit_in_lane(std::string_view lane, std::string_view event, const nlohmann::ordered_json& payload) {
  std::shared_lock lock(mutex_);
  if (app_ != nullptr) app_->emit_in_lane(lane, event, payload);
}

void PumpLink::notify(const DesktopNotice& notice) {
  std::shared_lock lock(mutex_);
  if (app_ != nullptr) app_->notify(notice);
}

std::size_t PumpLink::event_size_hint(std::string_view lane) const {
  std::shared_lock lock(mutex_);
  return app_ != nullptr ? app_->event_size_hint(lane) : AppHandle::event_size_hint(lane);
}

std::expected<std::shared_ptr<SessionStop>, std::string> SessionStop::make() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return std::unexpected(last_os_error());
  return std::shared_ptr<SessionStop>(new SessionStop(UniqueFd(fd)));
}

void SessionStop::stop() {
  stopped_.store(true, std::memory_order_release);
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

// ---- Pumps ----------------------------------------------------------------------

namespace {

void emit_output(AppHandle& app, std::string_view stream, std::string data,
                 const PumpOptions& options) {
  if (data.empty()) return;
  try {
    // Each tab's output has a lane of its own: a flood in one tab never
    // holds up the echo in another.
    app.emit_in_lane(options.tab, kTerminalOutputEvent,
                     to_json(TerminalOutput{std::string(stream), std::move(data), options.session, options.tab}));
  } catch (...) {
    // A failed emission loses this event only; the pump goes on reading so
    // the child is never left blocked on a full pipe.
  }
}

void emit_watched(AppHandle& app, std::string_view stream, std::string data,
                  const PumpOptions& options) {
  if (data.empty()) return;
  if (options.watch) {
    try {
      options.watch(data);
    } catch (...) {
      // What the text says beside itself is a hint; the pump goes on.
    }
  }
  emit_output(app, stream, std::move(data), options);
}

enum class Woken { Readable, Stopped, ProgramEnded, TimedOut };

// Waits until the descriptor has something to read (or has ended), the
// session is stopped or its program ends (`program_end`, -1 for no such
// wait), at most `limit` (negative: no limit).
Woken wait_readable(int fd, const SessionStop* stop, int program_end,
                    std::chrono::milliseconds limit) {
  pollfd fds[3] = {{fd, POLLIN, 0},
                   {stop ? stop->wake_fd() : -1, POLLIN, 0},
                   {program_end, POLLIN, 0}};
  int ready = 0;
  while ((ready = ::poll(fds, 3, static_cast<int>(limit.count()))) < 0) {
    if (errno != EINTR) return Woken::Readable;  // the read that follows reports it
  }
  if (fds[1].revents != 0) return Woken::Stopped;
  if (fds[2].revents != 0) return Woken::ProgramEnded;
  return ready == 0 ? Woken::TimedOut : Woken::Readable;
}

// Bytes the descriptor holds now; 0 when it cannot tell.
std::size_t bytes_held(int fd) {
  int held = 0;
  return ::ioctl(fd, FIONREAD, &held) == 0 && held > 0 ? static_cast<std::size_t>(held) : 0;
}

// What is still read once the program has ended: what the stream held then,
// in full, and after it what arrives within kEndQuietGap of the last read,
// until kEndDrainLimit after the end.
struct EndDrain {
  std::size_t owed = 0;
  std::chrono::steady_clock::time_point until;
};

}  // namespace

void pipe_terminal_output(AppHandle& app, UniqueFd read_end, std::string_view stream,
                          const PumpOptions& options) {
  using Clock = std::chrono::steady_clock;
  Utf8StreamDecoder decoder;
  char buffer[kPumpReadSize];
  std::optional<std::string> read_error;
  const SessionStop* stop = options.stop.get();
  const int program_end = options.program_end ? options.program_end->get() : -1;
  std::optional<EndDrain> drain;
  while (!(stop && stop->stopped())) {
    // Half of what the page takes at a time: while the user types that is a
    // few milliseconds of the widget's work, and what the pump holds waits
    // ahead of the echo with what the pipe holds. (Reads of 1 KiB against
    // 4 KiB under `yes`: echo p95 46, 42 and 45 ms against 56, 51 and 59.)
    const std::size_t wanted = std::clamp(app.event_size_hint(options.tab) / 2, kPumpMinReadSize, sizeof buffer);
    const auto n = read_some(read_end.get(), buffer, wanted);
    if (n && *n > 0) {
      emit_watched(app, stream, decoder.feed(std::string_view(buffer, *n)), options);
      if (drain) {
        drain->owed -= std::min(drain->owed, static_cast<std::size_t>(*n));
        if (drain->owed == 0 && Clock::now() >= drain->until) break;
      }
      continue;
    }
    if (n) break;
    if (n.error().is_os(EAGAIN) || n.error().is_os(EWOULDBLOCK)) {
      if (!drain) {
        const Woken woken =
            wait_readable(read_end.get(), stop, program_end, std::chrono::milliseconds(-1));
        if (woken == Woken::Stopped) break;
        if (woken == Woken::ProgramEnded) {
          drain = EndDrain{bytes_held(read_end.get()), Clock::now() + kEndDrainLimit};
        }
        continue;
      }
      drain->owed = 0;  // nothing held: all of it was read
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(drain->until - Clock::now());
      if (left.count() <= 0) break;
      const Woken woken = wait_readable(read_end.get(), stop, -1, std::min(left, kEndQuietGap));
      if (woken != Woken::Readable) break;
      continue;
    }
    if (n.error().is_os(EIO) && options.end == StreamEnd::AtEofOrIoError) break;
    read_error = n.error().text();
    break;
  }
  emit_watched(app, stream, decoder.finish(), options);
  if (read_error) {
    emit_output(app, "stderr", "\r\n终端读取失败：" + *read_error + "\r\n", options);
  }
  read_end.reset();
  if (options.on_end) {
    options.on_end();
  } else {
    emit_output(app, "system", std::string(kSessionExitNotice), options);
  }
}

std::expected<void, std::string> start_detached_thread(std::move_only_function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return {};
  } catch (const std::system_error& error) {
    return std::unexpected(os_error_text(error.code().value()));
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

// ---- Start, write, resize, stop -------------------------------------------------

namespace {

// Holds the pumps back until the session's threads all exist, so a session
// whose next thread cannot start is taken down without any pump having
// emitted anything.
class PumpGate {
 public:
  void open() { settle(State::Open); }
  void cancel() { settle(State::Cancelled); }
  // True once opened; false when cancelled.
  bool wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return state_ != State::Waiting; });
    return state_ == State::Open;
  }

 private:
  enum class State { Waiting, Open, Cancelled };
  void settle(State state) {
    {
      std::lock_guard lock(mutex_);
      state_ = state;
    }
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::Waiting;
};

// A failed start's child must not outlive it. Every session's program leads
// a session of its own, whose jobs may sit in groups of their own.
std::unexpected<std::string> discard_child(Child& child, std::string error) {
  (void)child.kill_session();
  child.wait();
  return std::unexpected(std::move(error));
}

// What a tab is called while its program has set no title.
std::string fallback_title(SessionProgram program, const fs::path& cwd) {
  fs::path folder = cwd.filename();
  if (folder.empty()) folder = cwd.parent_path().filename();
  const std::string name = folder.empty() ? path_text(cwd) : path_text(folder);
  return std::string(program == SessionProgram::Shell ? "shell · " : "torvin · ") + name;
}

// The user's login shell as the environment names it, else the POSIX one.
std::string user_shell() {
  const char* shell = std::getenv("SHELL");
  return shell != nullptr && shell[0] == '/' ? std::string(shell) : std::string("/bin/sh");
}

ProcessSpec session_command(AppHandle& app, const std::optional<std::string>& cwd,
                            SessionProgram program) {
  ProcessSpec launch;
  if (program == SessionProgram::Shell) {
    launch.program = user_shell();
  } else {
    launch = command_for_torvin(app, resolve_torvin_bin(app));
    launch.extra_env.emplace_back("TORVIN_DESK", "1");
    launch.extra_env.emplace_back("BRISAL_CODE_ENTRYPOINT", "torvin-desk");
  }
  // The argument is used as given, even when empty (which then fails to start).
  launch.cwd = cwd ? fs::path(*cwd) : get_workspace_cwd_inner();
  return launch;
}

std::expected<void, std::string> set_window_size(int fd, WindowSize size) {
  winsize ws{};
  ws.ws_col = size.cols;
  ws.ws_row = size.rows;
  if (::ioctl(fd, TIOCSWINSZ, &ws) != 0) return std::unexpected(last_os_error());
  return {};
}

struct PseudoTerminal {
  UniqueFd master;
  fs::path other_side;
};

std::expected<PseudoTerminal, std::string> open_pseudo_terminal(WindowSize size) {
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return std::unexpected(last_os_error());
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
    return std::unexpected(last_os_error());
  }
  char name[128];
  if (const int rc = ::ptsname_r(master.get(), name, sizeof name); rc != 0) {
    return std::unexpected(os_error_text(rc));
  }
  // Line editing erases whole characters of the widget's UTF-8 text.
  termios modes{};
  if (::tcgetattr(master.get(), &modes) == 0) {
    modes.c_iflag |= IUTF8;
    (void)::tcsetattr(master.get(), TCSANOW, &modes);
  }
  DESK_TRY(set_window_size(master.get(), size));
  return PseudoTerminal{std::move(master), fs::path(name)};
}

std::expected<UniqueFd, std::string> copy_fd(const UniqueFd& fd) {
  UniqueFd copy(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
  if (!copy) return std::unexpected(last_os_error());
  return copy;
}

std::expected<void, std::string> make_non_blocking(const UniqueFd& fd) {
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(last_os_error());
  }
  return {};
}

std::expected<UniqueFd, std::string> make_wake_fd() {
  UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) return std::unexpected(last_os_error());
  return fd;
}

// What a started program hands to the desk: where its input goes, what its
// pumps read, and (on a pseudo-terminal) the side that sets its size.
struct Connection {
  UniqueFd input;
  std::vector<std::pair<UniqueFd, std::string_view>> outputs;
  UniqueFd terminal;
};

std::expected<Connection, std::string> connect_pipes(Child& child) {
  Connection connection;
  connection.input = child.take_stdin();
  UniqueFd out = child.take_stdout();
  UniqueFd err = child.take_stderr();
  if (!connection.input) return std::unexpected(std::string("无法连接终端输入"));
  if (!out) return std::unexpected(std::string("无法连接终端输出"));
  if (!err) return std::unexpected(std::string("无法连接终端错误输出"));
  // Whatever the program has written and the desk not read yet is shown
  // after what the widget still has to parse and before a typed key's echo:
  // a pipe of one read keeps a flood in the program (a full 64 KiB pipe of
  // `yes` is 32,768 lines, hundreds of milliseconds of the widget's work).
  // A pipe that keeps its size only costs latency, so failing is no error.
  for (const UniqueFd* fd : {&out, &err}) {
    (void)::fcntl(fd->get(), F_SETPIPE_SZ, static_cast<int>(kPumpReadSize));
  }
  connection.outputs.emplace_back(std::move(out), "stdout");
  connection.outputs.emplace_back(std::move(err), "stderr");
  return connection;
}

std::expected<Connection, std::string> connect_terminal(UniqueFd master) {
  Connection connection;
  connection.input = DESK_TRY(copy_fd(master));
  connection.terminal = DESK_TRY(copy_fd(master));
  // One stream: the program's output and its errors arrive interleaved, as
  // the terminal shows them.
  connection.outputs.emplace_back(std::move(master), "stdout");
  return connection;
}

}  // namespace

// The program's whole life: started, ended (by a stop, or on its own), its
// end told once, and reaped only when the tab lets go of it (a stop, a new
// start, the desk's way out). Until then a leader that ended stays unreaped,
// so its id, and its group's and session's, can name no other program: a
// later stop still reaches only what this one started. An ended session
// holds nothing else: no thread, no descriptor.
class SessionLife {
 public:
  struct Identity {
    std::string tab;
    std::uint64_t session = 0;
    std::string fallback_title;
  };

  SessionLife(Child child, UniqueFd terminal, Identity identity, std::shared_ptr<TerminalAttention> attention)
      : child_(std::move(child)),
        terminal_(std::move(terminal)),
        identity_(std::move(identity)),
        attention_(std::move(attention)) {}

  // Before the threads start: only the starter touches the child then.
  Child& starting_child() { return child_; }
  void prepare(std::shared_ptr<SessionStop> stop, std::shared_ptr<SessionInput> input,
               std::shared_ptr<const UniqueFd> program_end, std::size_t streams) {
    std::lock_guard lock(mutex_);
    stop_ = std::move(stop);
    input_ = std::move(input);
    program_end_ = std::move(program_end);
    streams_left_.store(streams);
  }

  // Whether the program has ended (or been stopped).
  [[nodiscard]] bool ended() const { return ended_.load(std::memory_order_acquire); }

  std::expected<void, std::string> resize(WindowSize size) {
    std::lock_guard lock(mutex_);
    // Programs on pipes have no window to size, and one that ended has none left.
    if (!terminal_) return {};
    return set_window_size(terminal_.get(), size);
  }

  // Ends the program and everything it started, and lets go of all the
  // session holds. The pumps let go at once, even of a stream that a program
  // outside the session still holds open. A stopped session asks nobody's
  // attention. The leader is reaped by finish_stop.
  std::expected<void, std::string> begin_stop() {
    stopped_.store(true, std::memory_order_release);
    std::lock_guard lock(mutex_);
    if (stop_) stop_->stop();
    release_locked();
    // Jobs the program left behind go too, also after it ended: the unreaped
    // leader keeps the ids from anyone else.
    if (child_.pid() <= 0 || child_.reaped()) return {};
    return kill_session_of(child_.pid());
  }

  // Waits for the killed leader until `deadline` at most, and reaps it. One
  // that has not ended by then (asleep in the kernel, on a file system that
  // does not answer) is reaped in the background whenever it does end, so
  // the commands behind the stop are not held up by it.
  void finish_stop(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (child_.pid() <= 0 || child_.reaped()) return;
    auto watch = child_.exit_watch();
    lock.unlock();
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      if (watch) {
        pollfd fds{watch->get(), POLLIN, 0};
        if (::poll(&fds, 1, static_cast<int>(left.count())) > 0) break;
      } else {
        {
          std::lock_guard peek(mutex_);
          if (child_.peek_end()) break;
        }
        std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
      }
    }
    lock.lock();
    ended_.store(true, std::memory_order_release);
    if (child_.peek_end()) {
      child_.wait();
    } else {
      Child still_running = std::move(child_);  // reaped in the background
    }
  }

  std::expected<void, std::string> stop_all() {
    auto killed = begin_stop();
    finish_stop(std::chrono::steady_clock::now() + kStopWaitLimit);
    return killed;
  }

  // A pump's watch: the bell, notifications and the title in its text.
  void scan(AppHandle& app, OutputSignals& signals, std::string_view text) {
    auto found = signals.scan(text);
    if (signals.title()) {
      std::lock_guard lock(title_mutex_);
      title_ = signals.title();
    }
    for (auto& signal : found) {
      ask_attention(app, AttentionCall{signal.kind, std::move(signal.message), title()});
    }
  }

  // A pump's stream has ended. The last one waits for the program to end,
  // lets go of what the session holds, and tells its end once, in the tab's
  // lane after all of its output.
  void stream_ended(AppHandle& app) {
    if (streams_left_.fetch_sub(1) != 1) return;
    const std::optional<ExitStatus> status = wait_for_program();
    {
      std::lock_guard lock(mutex_);
      if (input_) input_->fail(os_error_text(EPIPE));
      release_locked();
      ended_.store(true, std::memory_order_release);
    }
    emit_notice(app);
    if (status && !stopped_.load(std::memory_order_acquire)) {
      const int code = status->kind == ExitStatus::Kind::Exited ? status->value : 128 + status->value;
      ask_attention(app, AttentionCall{AttentionKind::Ended,
                                       "已结束（退出码 " + std::to_string(code) + "）", title()});
    }
  }

 private:
  std::string title() {
    std::lock_guard lock(title_mutex_);
    return title_ ? *title_ : identity_.fallback_title;
  }

  void ask_attention(AppHandle& app, const AttentionCall& call) {
    if (!attention_) return;
    // Nothing is asked while the user looks at the tab; the setting is read
    // only when a notification may follow.
    if (attention_->looking_at(identity_.tab)) return;
    attention_->raise(app, identity_.tab, call, notifications_enabled(*attention_));
  }

  void emit_notice(AppHandle& app) {
    try {
      app.emit_in_lane(identity_.tab, kTerminalOutputEvent,
                       to_json(TerminalOutput{"system", std::string(kSessionExitNotice), identity_.session,
                                              identity_.tab}));
    } catch (...) {
    }
  }

  // The input queue and its writer, the watch on the program, the stop's
  // wake-up and the pseudo-terminal's copy; the pumps close their streams
  // themselves as they end.
  void release_locked() {
    if (input_) input_->close();
    input_.reset();
    terminal_.reset();
    stop_.reset();
    program_end_.reset();
  }

  // How the program ended, read without reaping it; nothing when the session
  // is stopped first (the stop then sees to the program).
  std::optional<ExitStatus> wait_for_program() {
    std::shared_ptr<const UniqueFd> watch;
    std::shared_ptr<SessionStop> stop;
    {
      std::lock_guard lock(mutex_);
      watch = program_end_;
      stop = stop_;
    }
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stopped_.load(std::memory_order_acquire)) return std::nullopt;
        if (auto status = child_.peek_end()) return status;
      }
      if (watch && stop) {
        pollfd fds[2] = {{watch->get(), POLLIN, 0}, {stop->wake_fd(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        // Ended, yet its end cannot be read: nothing to tell but the end.
        if (ready > 0 && fds[0].revents != 0) {
          std::lock_guard lock(mutex_);
          return child_.peek_end();
        }
        if (ready < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }

  // Guards the child, the terminal's copy and what the session holds.
  std::mutex mutex_;
  Child child_;
  UniqueFd terminal_;
  const Identity identity_;
  const std::shared_ptr<TerminalAttention> attention_;
  std::shared_ptr<SessionStop> stop_;
  std::shared_ptr<SessionInput> input_;
  std::shared_ptr<const UniqueFd> program_end_;
  std::atomic<std::size_t> streams_left_{0};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> ended_{false};
  std::mutex title_mutex_;
  std::optional<std::string> title_;
};

namespace {

struct Threads {
  InputHandle input;
  std::shared_ptr<SessionStop> stop;
};

std::expected<Threads, std::string> start_threads(TerminalState& state, const ThreadStarter& start_thread,
                                                  Connection& connection, std::uint64_t session,
                                                  const std::string& tab, TerminalMode mode,
                                                  const std::shared_ptr<SessionLife>& life,
                                                  std::shared_ptr<const UniqueFd> program_end) {
  for (const auto& [fd, stream] : connection.outputs) {
    DESK_TRY(make_non_blocking(fd));
  }
  DESK_TRY(make_non_blocking(connection.input));
  const auto stop = DESK_TRY(SessionStop::make());
  UniqueFd wake = DESK_TRY(make_wake_fd());
  auto input = std::make_shared<SessionInput>(std::move(connection.input), std::move(wake));
  InputHandle handle(input);  // closes the queue if a thread cannot start
  life->prepare(stop, input, program_end, connection.outputs.size());

  PumpOptions options{session, tab,
                      mode == TerminalMode::Pty ? StreamEnd::AtEofOrIoError : StreamEnd::AtEof, stop,
                      std::move(program_end)};
  auto gate = std::make_shared<PumpGate>();
  const std::shared_ptr<PumpLink>& link = state.pump_link();
  for (auto& [read_end, stream] : connection.outputs) {
    // Each stream is read for signals on its own: a sequence never spans two.
    PumpOptions own = options;
    own.watch = [link, life, signals = std::make_shared<OutputSignals>()](std::string_view text) {
      life->scan(*link, *signals, text);
    };
    own.on_end = [link, life] { life->stream_ended(*link); };
    auto started = start_thread([link, gate, fd = std::move(read_end), stream, own]() mutable {
      if (gate->wait()) pipe_terminal_output(*link, std::move(fd), stream, own);
    });
    if (!started) {
      gate->cancel();
      return std::unexpected("无法启动终端输出线程：" + started.error());
    }
  }
  if (auto started = start_thread([input] { input->drain(); }); !started) {
    gate->cancel();
    return std::unexpected("无法启动终端输入线程：" + started.error());
  }
  gate->open();
  return Threads{std::move(handle), stop};
}

std::expected<void, std::string> store_session(TabSession& tab, Threads threads,
                                               SessionProcess process) {
  {
    auto input = tab.input.lock();
    if (!input) {
      (void)process.life->stop_all();
      return std::unexpected(input.error());
    }
    **input = std::move(threads.input);
  }
  auto stored = tab.child.lock();
  if (!stored) {
    if (auto input = tab.input.lock()) (*input)->reset();
    (void)process.life->stop_all();
    return std::unexpected(stored.error());
  }
  **stored = std::move(process);
  return {};
}

// Whether a tab's program runs (a poisoned tab counts: its state is unknown).
bool runs_program(TabSession& tab) {
  auto stored = tab.child.lock();
  return !stored || (**stored && !(**stored)->life->ended());
}

std::size_t sessions_running(TerminalState& state) {
  std::size_t running = 0;
  for (const auto& [name, tab] : state.tabs()) running += runs_program(*tab) ? 1 : 0;
  return running;
}

}  // namespace

std::expected<void, std::string> start_session(AppHandle& app, TerminalState& state,
                                               const std::optional<std::string>& cwd,
                                               const SessionOptions& options,
                                               const ThreadStarter& start_thread) {
  (void)stop_session(state, options.tab);
  // The system would read the path only up to a NUL and start the CLI in
  // whatever directory that prefix names.
  if (cwd && cwd->find('\0') != std::string::npos) return std::unexpected(os_error_text(EINVAL));
  if (sessions_running(state) >= kMaxSessions) {
    return std::unexpected(std::string(kTooManySessionsText));
  }

  ProcessSpec launch = session_command(app, cwd, options.program);
  const TerminalMode mode =
      options.program == SessionProgram::Shell ? TerminalMode::Pty : options.mode;
  std::optional<PseudoTerminal> pty;
  if (mode == TerminalMode::Pty) {
    pty = DESK_TRY(open_pseudo_terminal(options.size));
    launch.group = ProcessGroup::OwnSession;
    launch.terminal = pty->other_side;
    launch.extra_env.emplace_back("TERM", "xterm-256color");
    // The widget draws 24-bit colours; programs look for this to use them
    // (terminfo has no way to say it) and otherwise round to 256.
    launch.extra_env.emplace_back("COLORTERM", "truecolor");
  } else {
    // A session of its own, as on a pseudo-terminal, so that a stop reaches
    // whatever the CLI started, jobs it put in groups of their own too.
    launch.group = ProcessGroup::OwnSession;
    launch.stdin_mode = StdioMode::Pipe;
    launch.stdout_mode = StdioMode::Pipe;
    launch.stderr_mode = StdioMode::Pipe;
  }

  Child child = DESK_TRY(spawn_process(launch));
  const std::uint64_t id = options.session.value_or(0) != 0 ? *options.session : state.next_session_id();

  auto connection = pty ? connect_terminal(std::move(pty->master)) : connect_pipes(child);
  if (!connection) return discard_child(child, connection.error());

  // The session ends when its program does, also while a program it started
  // and left behind (a server, a job in the background) keeps the streams
  // open. Without the watch, the streams' own end is the session's.
  std::shared_ptr<const UniqueFd> program_end;
  if (auto watch = child.exit_watch()) {
    program_end = std::make_shared<const UniqueFd>(std::move(*watch));
  }

  auto life = std::make_shared<SessionLife>(
      std::move(child), std::move(connection->terminal),
      SessionLife::Identity{options.tab, id, fallback_title(options.program, *launch.cwd)},
      state.shared_attention());
  state.pump_link()->attach(app);
  auto threads =
      start_threads(state, start_thread, *connection, id, options.tab, mode, life, std::move(program_end));
  if (!threads) return discard_child(life->starting_child(), threads.error());
  SessionProcess process{life, id, mode};
  return store_session(*state.tab(options.tab), std::move(*threads), std::move(process));
}

std::expected<void, std::string> write_session(TerminalState& state, std::string_view data,
                                               std::string_view tab) {
  const auto session = state.find_tab(tab);
  if (!session) return std::unexpected(std::string(kNoSessionText));
  auto input = DESK_TRY(session->input.lock());
  SessionInput* queue = input->get();
  if (queue == nullptr) return std::unexpected(std::string(kNoSessionText));
  return queue->enqueue(data);
}

std::expected<void, std::string> resize_session(TerminalState& state, WindowSize size,
                                                std::string_view tab) {
  const auto session = state.find_tab(tab);
  if (!session) return std::unexpected(std::string(kNoSessionText));
  std::shared_ptr<SessionLife> life;
  {
    auto stored = DESK_TRY(session->child.lock());
    if (!*stored) return std::unexpected(std::string(kNoSessionText));
    life = (*stored)->life;
  }
  return life->resize(size);
}

namespace {

// Takes the tab's session out of the state, its input closed: nothing of it
// can be reached through the tab any more.
std::expected<std::shared_ptr<SessionLife>, std::string> take_session(TerminalState& state,
                                                                      std::string_view tab) {
  const auto session = state.find_tab(tab);
  if (!session) return nullptr;
  {
    auto input = DESK_TRY(session->input.lock());
    input->reset();
  }
  std::optional<SessionProcess> process;
  {
    auto stored = DESK_TRY(session->child.lock());
    process = std::exchange(*stored, std::nullopt);
  }
  // A tab without a session holds nothing worth keeping; the page names as
  // many tabs over a day as it likes.
  state.forget_tab(tab, session);
  state.attention().forget(tab);
  return process ? process->life : nullptr;
}

}  // namespace

std::expected<void, std::string> stop_session(TerminalState& state, std::string_view tab) {
  const auto life = DESK_TRY(take_session(state, tab));
  if (!life) return {};
  return life->stop_all();
}

void end_session_at_quit(TerminalState& state) {
  // Every session is killed first and then waited for together, so that
  // sixteen programs slow to go cost the way out one wait, not sixteen.
  std::vector<std::shared_ptr<SessionLife>> stopping;
  for (const auto& [name, tab] : state.tabs()) {
    auto life = take_session(state, name);
    if (life && *life) {
      (void)(*life)->begin_stop();
      stopping.push_back(std::move(*life));
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + kStopWaitLimit;
  for (const auto& life : stopping) life->finish_stop(deadline);
}

}  // namespace desk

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
    if (closed_) return std::unexpected(std::string(kNoSessionText));
    if (error_) return std::unexpected(*error_);
    if (data.empty()) return {};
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

  void close() {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
    }
    ready_.notify_one();
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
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

TerminalState::TerminalState() : link_(std::make_shared<PumpLink>()) {}

// A session still running here is left running (a host that quits ends it
// first, through end_session_at_quit), but its pumps must not reach an
// application handle that is being torn down.
TerminalState::~TerminalState() { link_->cut(); }

nlohmann::ordered_json to_json(TerminalOutput output) {
  nlohmann::ordered_json payload;
  payload["stream"] = std::move(output.stream);
  payload["data"] = std::move(output.data);
  payload["session"] = output.session;
  return payload;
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

std::size_t PumpLink::event_size_hint() const {
  std::shared_lock lock(mutex_);
  return app_ != nullptr ? app_->event_size_hint() : AppHandle::event_size_hint();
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

void emit_output(AppHandle& app, std::string_view stream, std::string data, std::uint64_t session) {
  if (data.empty()) return;
  try {
    app.emit(kTerminalOutputEvent,
             to_json(TerminalOutput{std::string(stream), std::move(data), session}));
  } catch (...) {
    // A failed emission loses this event only; the pump goes on reading so
    // the child is never left blocked on a full pipe.
  }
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
    const std::size_t wanted = std::clamp(app.event_size_hint() / 2, kPumpMinReadSize, sizeof buffer);
    const auto n = read_some(read_end.get(), buffer, wanted);
    if (n && *n > 0) {
      emit_output(app, stream, decoder.feed(std::string_view(buffer, *n)), options.session);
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
  emit_output(app, stream, decoder.finish(), options.session);
  if (read_error) {
    emit_output(app, "stderr", "\r\n终端读取失败：" + *read_error + "\r\n", options.session);
  }
  emit_output(app, "system", std::string(kSessionExitNotice), options.session);
  read_end.reset();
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

// Ends the program and everything it started. A program on a pseudo-terminal
// leads a session whose shell may have put jobs into groups of their own.
std::expected<void, std::string> end_program(Child& child, TerminalMode mode) {
  return mode == TerminalMode::Pty ? child.kill_session() : child.kill_group();
}

// A child that will not be stored must not outlive the failed start.
std::unexpected<std::string> discard_child(Child& child, TerminalMode mode, std::string error) {
  (void)end_program(child, mode);
  child.wait();
  return std::unexpected(std::move(error));
}

ProcessSpec session_command(AppHandle& app, const std::optional<std::string>& cwd) {
  const fs::path cli = resolve_torvin_bin(app);
  ProcessSpec launch = command_for_torvin(app, cli);
  // The argument is used as given, even when empty (which then fails to start).
  launch.cwd = cwd ? fs::path(*cwd) : get_workspace_cwd_inner();
  launch.extra_env.emplace_back("TORVIN_DESK", "1");
  launch.extra_env.emplace_back("BRISAL_CODE_ENTRYPOINT", "torvin-desk");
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

struct Threads {
  InputHandle input;
  std::shared_ptr<SessionStop> stop;
};

std::expected<Threads, std::string> start_threads(TerminalState& state, const ThreadStarter& start_thread,
                                                  Connection& connection, std::uint64_t session,
                                                  TerminalMode mode,
                                                  std::shared_ptr<const UniqueFd> program_end) {
  for (const auto& [fd, stream] : connection.outputs) {
    DESK_TRY(make_non_blocking(fd));
  }
  DESK_TRY(make_non_blocking(connection.input));
  const auto stop = DESK_TRY(SessionStop::make());
  UniqueFd wake = DESK_TRY(make_wake_fd());
  auto input = std::make_shared<SessionInput>(std::move(connection.input), std::move(wake));
  InputHandle handle(input);  // closes the queue if a thread cannot start

  const PumpOptions options{session,
                            mode == TerminalMode::Pty ? StreamEnd::AtEofOrIoError : StreamEnd::AtEof,
                            stop, std::move(program_end)};
  auto gate = std::make_shared<PumpGate>();
  for (auto& [read_end, stream] : connection.outputs) {
    auto started = start_thread(
        [link = state.pump_link(), gate, fd = std::move(read_end), stream, options]() mutable {
          if (gate->wait()) pipe_terminal_output(*link, std::move(fd), stream, options);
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

std::expected<void, std::string> store_session(TerminalState& state, Threads threads,
                                               SessionProcess process) {
  {
    auto input = state.input.lock();
    if (!input) {
      threads.stop->stop();
      return discard_child(process.child, process.mode, input.error());
    }
    **input = std::move(threads.input);
  }
  auto stored = state.child.lock();
  if (!stored) {
    if (auto input = state.input.lock()) (*input)->reset();
    threads.stop->stop();
    return discard_child(process.child, process.mode, stored.error());
  }
  **stored = std::move(process);
  return {};
}

}  // namespace

std::expected<void, std::string> start_session(AppHandle& app, TerminalState& state,
                                               const std::optional<std::string>& cwd,
                                               const SessionOptions& options,
                                               const ThreadStarter& start_thread) {
  (void)stop_session(state);
  // The system would read the path only up to a NUL and start the CLI in
  // whatever directory that prefix names.
  if (cwd && cwd->find('\0') != std::string::npos) return std::unexpected(os_error_text(EINVAL));

  ProcessSpec launch = session_command(app, cwd);
  std::optional<PseudoTerminal> pty;
  if (options.mode == TerminalMode::Pty) {
    pty = DESK_TRY(open_pseudo_terminal(options.size));
    launch.group = ProcessGroup::OwnSession;
    launch.terminal = pty->other_side;
    launch.extra_env.emplace_back("TERM", "xterm-256color");
    // The widget draws 24-bit colours; programs look for this to use them
    // (terminfo has no way to say it) and otherwise round to 256.
    launch.extra_env.emplace_back("COLORTERM", "truecolor");
  } else {
    // A group of its own, so that a stop reaches whatever the CLI started too.
    launch.group = ProcessGroup::OwnGroup;
    launch.stdin_mode = StdioMode::Pipe;
    launch.stdout_mode = StdioMode::Pipe;
    launch.stderr_mode = StdioMode::Pipe;
  }

  SessionProcess process{DESK_TRY(spawn_process(launch)), options.session.value_or(0), options.mode,
                         {}, {}};
  if (process.id == 0) process.id = state.next_session_id();

  auto connection = pty ? connect_terminal(std::move(pty->master)) : connect_pipes(process.child);
  if (!connection) return discard_child(process.child, process.mode, connection.error());
  process.terminal = std::move(connection->terminal);

  // The session ends when its program does, also while a program it started
  // and left behind (a server, a job in the background) keeps the streams
  // open. Without the watch, the streams' own end is the session's.
  std::shared_ptr<const UniqueFd> program_end;
  if (auto watch = process.child.exit_watch()) {
    program_end = std::make_shared<const UniqueFd>(std::move(*watch));
  }

  state.pump_link()->attach(app);
  auto threads = start_threads(state, start_thread, *connection, process.id, process.mode,
                               std::move(program_end));
  if (!threads) return discard_child(process.child, process.mode, threads.error());
  process.stop = threads->stop;
  return store_session(state, std::move(*threads), std::move(process));
}

std::expected<void, std::string> write_session(TerminalState& state, std::string_view data) {
  auto input = DESK_TRY(state.input.lock());
  SessionInput* queue = input->get();
  if (queue == nullptr) return std::unexpected(std::string(kNoSessionText));
  return queue->enqueue(data);
}

std::expected<void, std::string> resize_session(TerminalState& state, WindowSize size) {
  auto stored = DESK_TRY(state.child.lock());
  if (!*stored) return std::unexpected(std::string(kNoSessionText));
  const SessionProcess& process = **stored;
  // Programs on pipes have no window to size.
  if (process.mode != TerminalMode::Pty || !process.terminal) return {};
  return set_window_size(process.terminal.get(), size);
}

std::expected<void, std::string> stop_session(TerminalState& state) {
  {
    auto input = DESK_TRY(state.input.lock());
    input->reset();
  }
  auto stored = DESK_TRY(state.child.lock());
  std::optional<SessionProcess> process = std::exchange(*stored, std::nullopt);
  if (!process) return {};
  // The pumps let go at once, even of a stream that a program outside the
  // session's group still holds open.
  if (process->stop) process->stop->stop();
  process->terminal.reset();
  DESK_TRY(end_program(process->child, process->mode));
  process->child.wait();
  return {};
}

void end_session_at_quit(TerminalState& state) { (void)stop_session(state); }

}  // namespace desk

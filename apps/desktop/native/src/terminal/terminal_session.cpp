#include "terminal/terminal_session.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "cli/launch.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/utf8.h"
#include "terminal/terminal_state.h"
#include "workspace/workspace.h"

namespace desk {
namespace fs = std::filesystem;

TerminalState::TerminalState() : link_(std::make_shared<PumpLink>()) {}

// A session still running when the desk quits is left running, but its pumps
// must not reach an application handle that is being torn down.
TerminalState::~TerminalState() { link_->cut(); }

nlohmann::ordered_json to_json(TerminalOutput output) {
  nlohmann::ordered_json payload;
  payload["stream"] = std::move(output.stream);
  payload["data"] = std::move(output.data);
  return payload;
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

namespace {

void emit_output(AppHandle& app, std::string_view stream, std::string data) {
  if (data.empty()) return;
  try {
    app.emit(kTerminalOutputEvent, to_json(TerminalOutput{std::string(stream), std::move(data)}));
  } catch (...) {
    // A failed emission loses this event only; the pump goes on reading so
    // the child is never left blocked on a full pipe.
  }
}

}  // namespace

void pipe_terminal_output(AppHandle& app, UniqueFd read_end, std::string_view stream) {
  Utf8StreamDecoder decoder;
  char buffer[kPumpReadSize];
  for (;;) {
    const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n > 0) {
      emit_output(app, stream, decoder.feed(std::string_view(buffer, static_cast<std::size_t>(n))));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const std::string read_error = n < 0 ? last_os_error() : std::string();
    emit_output(app, stream, decoder.finish());
    if (n < 0) emit_output(app, "stderr", "\r\n终端读取失败：" + read_error + "\r\n");
    break;
  }
  emit_output(app, "system", std::string(kSessionExitNotice));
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

namespace {

// Holds both pumps back until both exist, so a session whose second pump
// cannot start is taken down without either pump having emitted anything.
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

// A child that will not be stored must not outlive the failed start.
std::unexpected<std::string> discard_child(Child& child, std::string error) {
  (void)child.kill();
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
  launch.stdin_mode = StdioMode::Pipe;
  launch.stdout_mode = StdioMode::Pipe;
  launch.stderr_mode = StdioMode::Pipe;
  return launch;
}

std::expected<void, std::string> start_pumps(TerminalState& state, const ThreadStarter& start_thread,
                                             UniqueFd out, UniqueFd err) {
  auto gate = std::make_shared<PumpGate>();
  std::pair<UniqueFd, std::string_view> pumps[] = {{std::move(out), "stdout"},
                                                   {std::move(err), "stderr"}};
  for (auto& [read_end, stream] : pumps) {
    auto started = start_thread(
        [link = state.pump_link(), gate, fd = std::move(read_end), stream]() mutable {
          if (gate->wait()) pipe_terminal_output(*link, std::move(fd), stream);
        });
    if (!started) {
      gate->cancel();
      return std::unexpected("无法启动终端输出线程：" + started.error());
    }
  }
  gate->open();
  return {};
}

std::expected<void, std::string> store_session(TerminalState& state, UniqueFd in, Child child) {
  {
    auto input = state.input.lock();
    if (!input) return discard_child(child, input.error());
    **input = std::move(in);
  }
  auto stored = state.child.lock();
  if (!stored) {
    if (auto input = state.input.lock()) (*input)->reset();
    return discard_child(child, stored.error());
  }
  // An earlier handle still stored is dropped without a signal; its process
  // is reaped in the background.
  **stored = std::move(child);
  return {};
}

}  // namespace

std::expected<void, std::string> start_session(AppHandle& app, TerminalState& state,
                                               const std::optional<std::string>& cwd,
                                               const ThreadStarter& start_thread) {
  (void)stop_session(state);
  // The system would read the path only up to a NUL and start the CLI in
  // whatever directory that prefix names.
  if (cwd && cwd->find('\0') != std::string::npos) return std::unexpected(os_error_text(EINVAL));

  auto started = spawn_process(session_command(app, cwd));
  if (!started) return std::unexpected(started.error());
  Child child = std::move(*started);

  UniqueFd in = child.take_stdin();
  UniqueFd out = child.take_stdout();
  UniqueFd err = child.take_stderr();
  if (!in) return discard_child(child, "无法连接终端输入");
  if (!out) return discard_child(child, "无法连接终端输出");
  if (!err) return discard_child(child, "无法连接终端错误输出");

  state.pump_link()->attach(app);
  if (auto pumps = start_pumps(state, start_thread, std::move(out), std::move(err)); !pumps) {
    return discard_child(child, pumps.error());
  }
  return store_session(state, std::move(in), std::move(child));
}

std::expected<void, std::string> write_session(TerminalState& state, std::string_view data) {
  auto input = state.input.lock();
  if (!input) return std::unexpected(input.error());
  const UniqueFd& fd = **input;
  if (!fd) return std::unexpected(std::string(kNoSessionText));
  while (!data.empty()) {
    const ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::string> stop_session(TerminalState& state) {
  {
    auto input = state.input.lock();
    if (!input) return std::unexpected(input.error());
    (*input)->reset();
  }
  auto stored = state.child.lock();
  if (!stored) return std::unexpected(stored.error());
  std::optional<Child> child = std::exchange(**stored, std::nullopt);
  if (!child) return {};
  // Only the direct child is signalled; anything it started keeps running
  // until it lets go of the pipes.
  if (auto killed = child->kill(); !killed) return std::unexpected(killed.error());
  child->wait();
  return {};
}

}  // namespace desk

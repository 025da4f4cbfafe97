// Inside the embedded session: the output pumps, the input queue and the
// steps behind the terminal commands, with the thread start as a seam for
// tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app_handle.h"
#include "platform/unique_fd.h"
#include "terminal/terminal_state.h"

namespace desk {

inline constexpr std::string_view kTerminalOutputEvent = "terminal-output";
inline constexpr std::size_t kPumpReadSize = 4096;
// The smallest read of a pump, however little the page takes at a time.
inline constexpr std::size_t kPumpMinReadSize = 1024;
inline constexpr std::string_view kSessionExitNotice = "\r\n[torvin 会话已退出]\r\n";
inline constexpr std::string_view kNoSessionText = "终端尚未启动";
inline constexpr std::string_view kInputQueueFullText = "终端输入队列已满";
// Keystrokes and pastes the program has not read yet, per session.
inline constexpr std::size_t kInputQueueLimit = 1024 * 1024;
// The largest session identity a page can hold exactly in a number.
inline constexpr std::uint64_t kMaxSessionId = (std::uint64_t{1} << 53) - 1;

inline constexpr std::string_view kTooManySessionsText = "最多同时运行 16 个终端会话";

// Payload of the terminal-output event.
struct TerminalOutput {
  std::string stream;  // "stdout", "stderr" or "system"
  std::string data;
  std::uint64_t session = 0;
  std::string tab{kMainTab};
};
[[nodiscard]] nlohmann::ordered_json to_json(TerminalOutput output);

[[nodiscard]] std::optional<TerminalMode> parse_terminal_mode(std::string_view name);
[[nodiscard]] std::string_view terminal_mode_name(TerminalMode mode);

// A tab's name as the page chooses it: 1 to 64 letters, digits, '-' and '_'.
[[nodiscard]] bool valid_tab_name(std::string_view name);

// What a session runs: the CLI, or the user's shell for git and the like.
enum class SessionProgram { Torvin, Shell };
[[nodiscard]] std::optional<SessionProgram> parse_session_program(std::string_view name);

class PumpLink final : public AppHandle {
 public:
  void attach(AppHandle& app);
  void cut();

  [[nodiscard]] std::optional<std::filesystem::path> resource_dir() const override;
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  void emit_in_lane(std::string_view lane, std::string_view event, const nlohmann::ordered_json& payload) override;
  [[nodiscard]] std::size_t event_size_hint(std::string_view lane) const override;
  void notify(const DesktopNotice& notice) override;

 private:
  // Shared while emitting, so pumps never wait on one another; cutting waits
  // for the emissions in flight.
  mutable std::shared_mutex mutex_;
  AppHandle* app_ = nullptr;
};

class SessionStop {
 public:
  // Nothing when the wake-up descriptor cannot be made.
  [[nodiscard]] static std::expected<std::shared_ptr<SessionStop>, std::string> make();
  void stop();
  [[nodiscard]] bool stopped() const { return stopped_.load(std::memory_order_acquire); }
  // Readable once stopped, for waits on other descriptors beside it.
  [[nodiscard]] int wake_fd() const { return wake_.get(); }

 private:
  explicit SessionStop(UniqueFd wake) : wake_(std::move(wake)) {}
  std::atomic<bool> stopped_{false};
  UniqueFd wake_;
};

// How a stream says that it has ended: a pipe reads zero bytes; the
// controlling side of a pseudo-terminal fails with EIO once the last program
// holding the other side has closed it.
enum class StreamEnd { AtEof, AtEofOrIoError };

struct PumpOptions {
  std::uint64_t session = 0;
  std::string tab{kMainTab};
  StreamEnd end = StreamEnd::AtEof;
  // When given, the pump ends as soon as the session is stopped, whoever
  // still holds the other end of its stream.
  std::shared_ptr<SessionStop> stop;
  // When given, readable once the session's program has ended. The stream
  // then ends with what it holds and what follows within a moment, even
  // while a program that it started and left behind keeps the stream open.
  std::shared_ptr<const UniqueFd> program_end;
  // When given, sees each piece of text the pump emits, just before it goes.
  std::function<void(std::string_view)> watch;
  // When given, called once the stream has ended, in place of the exit
  // notice: a session tells its end once, after all of its streams.
  std::function<void()> on_end;
};

// After the program's end, how long a quiet stream is still waited on (a
// pseudo-terminal passes its last bytes on a moment after they were
// written), and for how long at most more output is taken once what the
// stream held at the end has been read.
inline constexpr std::chrono::milliseconds kEndQuietGap{100};
inline constexpr std::chrono::milliseconds kEndDrainLimit{1000};

// The body of one pump thread: reads up to 4096 bytes at a time and emits
// each read as one event until the stream ends (or the session is stopped,
// or its program has ended and the stream is drained), then the exit notice
// (or `on_end`). A
// character cut at the end of a read is completed by the next one. The emit
// call may block; nothing else is held back, so a slow receiver slows the
// reads instead of growing memory. The descriptor may be non-blocking.
void pipe_terminal_output(AppHandle& app, UniqueFd read_end, std::string_view stream,
                          const PumpOptions& options = {});

// What a start may choose beyond the working directory.
struct SessionOptions {
  std::optional<std::uint64_t> session;  // else the state's own counter
  TerminalMode mode = TerminalMode::Pipes;  // the CLI's; a shell always has a pseudo-terminal
  WindowSize size;  // pseudo-terminal only
  std::string tab{kMainTab};
  SessionProgram program = SessionProgram::Torvin;
};

// Starts `body` on a thread nobody joins.
using ThreadStarter =
    std::function<std::expected<void, std::string>(std::move_only_function<void()> body)>;
[[nodiscard]] std::expected<void, std::string> start_detached_thread(
    std::move_only_function<void()> body);

[[nodiscard]] std::expected<void, std::string> start_session(
    AppHandle& app, TerminalState& state, const std::optional<std::string>& cwd,
    const SessionOptions& options, const ThreadStarter& start_thread);
// Queues the bytes for the tab's program and returns at once.
[[nodiscard]] std::expected<void, std::string> write_session(TerminalState& state,
                                                             std::string_view data,
                                                             std::string_view tab = kMainTab);
[[nodiscard]] std::expected<void, std::string> resize_session(TerminalState& state, WindowSize size,
                                                              std::string_view tab = kMainTab);
// How long a stop waits for the killed program, on the lane of the terminal
// commands. A killed program goes within milliseconds, unless it sleeps in
// the kernel (on a file system that does not answer, say); such a one is
// reaped in the background when it goes, and the keystrokes behind the stop
// wait no longer.
inline constexpr std::chrono::milliseconds kStopWaitLimit{250};

// Ends the tab's program and everything it started, and lets go of all the
// tab held, also when its program had ended before.
[[nodiscard]] std::expected<void, std::string> stop_session(TerminalState& state,
                                                            std::string_view tab = kMainTab);

// For the desk's way out: no session still running outlives it.
void end_session_at_quit(TerminalState& state);

}  // namespace desk

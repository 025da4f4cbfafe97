// Inside the embedded session: the output pumps and the steps behind the
// three terminal commands, with the thread start as a seam for tests.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/app_handle.h"
#include "platform/unique_fd.h"

namespace desk {

class TerminalState;

inline constexpr std::string_view kTerminalOutputEvent = "terminal-output";
inline constexpr std::size_t kPumpReadSize = 4096;
inline constexpr std::string_view kSessionExitNotice = "\r\n[torvin 会话已退出]\r\n";
inline constexpr std::string_view kNoSessionText = "终端尚未启动";

// Payload of the terminal-output event.
struct TerminalOutput {
  std::string stream;  // "stdout", "stderr" or "system"
  std::string data;
};
[[nodiscard]] nlohmann::ordered_json to_json(TerminalOutput output);

class PumpLink final : public AppHandle {
 public:
  void attach(AppHandle& app);
  void cut();

  [[nodiscard]] std::optional<std::filesystem::path> resource_dir() const override;
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;

 private:
  // Shared while emitting, so pumps never wait on one another; cutting waits
  // for the emissions in flight.
  mutable std::shared_mutex mutex_;
  AppHandle* app_ = nullptr;
};

// The body of one pump thread: reads up to 4096 bytes at a time and emits
// each read as one event until the stream ends, then the exit notice. A
// character cut at the end of a read is completed by the next one. The emit
// call may block; nothing else is held back, so a slow receiver slows the
// reads instead of growing memory.
void pipe_terminal_output(AppHandle& app, UniqueFd read_end, std::string_view stream);

// Starts `body` on a thread nobody joins.
using ThreadStarter =
    std::function<std::expected<void, std::string>(std::move_only_function<void()> body)>;
[[nodiscard]] std::expected<void, std::string> start_detached_thread(
    std::move_only_function<void()> body);

[[nodiscard]] std::expected<void, std::string> start_session(
    AppHandle& app, TerminalState& state, const std::optional<std::string>& cwd,
    const ThreadStarter& start_thread);
[[nodiscard]] std::expected<void, std::string> write_session(TerminalState& state,
                                                             std::string_view data);
[[nodiscard]] std::expected<void, std::string> stop_session(TerminalState& state);

}  // namespace desk

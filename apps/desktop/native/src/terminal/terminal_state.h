// The embedded CLI session held by the application: its input queue and its
// process, each behind its own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h"
#include "platform/unique_fd.h"

namespace desk {

inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";

// A value behind its own mutex. A holder that leaves by an exception poisons
// it: the value may be half-changed, so every later locker gets an error
// instead of the value.
template <class T>
class PoisonableLock {
 public:
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_on_entry_) {
        owner_->poisoned_ = true;
      }
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    friend class PoisonableLock;
    explicit Guard(PoisonableLock& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_on_entry_(std::uncaught_exceptions()) {}

    PoisonableLock* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_on_entry_;
  };

  [[nodiscard]] std::expected<Guard, std::string> lock() {
    Guard guard(*this);
    if (poisoned_) return std::unexpected(std::string(kPoisonedLockText));
    return guard;
  }

 private:
  std::mutex mutex_;
  T value_{};
  bool poisoned_ = false;
};

// How the session's program is connected: three plain pipes, or a
// pseudo-terminal that gives it a real terminal (line editing, signals from
// control keys, a window size).
enum class TerminalMode { Pipes, Pty };

struct WindowSize {
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
};

// The pumps' way to the application. The state cuts it when it goes away, so
// a pump that outlives the application handle never calls into it.
class PumpLink;
// The session's bounded input queue and the thread that drains it.
class SessionInput;
// Tells a session's pumps and writer that the session has been stopped.
class SessionStop;

// The state's hold on a session's input: letting go closes the queue, which
// ends its writer and closes the write end.
class InputHandle {
 public:
  InputHandle() = default;
  explicit InputHandle(std::shared_ptr<SessionInput> input);
  InputHandle(InputHandle&&) noexcept = default;
  InputHandle& operator=(InputHandle&& other) noexcept;
  ~InputHandle();

  [[nodiscard]] SessionInput* get() const { return input_.get(); }
  explicit operator bool() const { return input_ != nullptr; }
  void reset();

 private:
  std::shared_ptr<SessionInput> input_;
};

// The session's process and what ending or resizing it takes.
struct SessionProcess {
  Child child;
  std::uint64_t id = 0;
  TerminalMode mode = TerminalMode::Pipes;
  // A copy of the pseudo-terminal's controlling side, for window sizes.
  UniqueFd terminal;
  std::shared_ptr<SessionStop> stop;
};

class TerminalState {
 public:
  TerminalState();
  ~TerminalState();
  TerminalState(const TerminalState&) = delete;
  TerminalState& operator=(const TerminalState&) = delete;

  // Where the page's keystrokes go; empty when there is no session.
  PoisonableLock<InputHandle> input;
  // The session's process, its pipe ends already taken out.
  PoisonableLock<std::optional<SessionProcess>> child;

  [[nodiscard]] const std::shared_ptr<PumpLink>& pump_link() const { return link_; }
  // The identity of a session whose starter did not choose one.
  [[nodiscard]] std::uint64_t next_session_id() { return ++last_session_id_; }

 private:
  std::shared_ptr<PumpLink> link_;
  std::atomic<std::uint64_t> last_session_id_{0};
};

}  // namespace desk

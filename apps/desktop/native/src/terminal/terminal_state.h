// The embedded sessions held by the application, one per tab: each with its
// input queue and its process, each behind its own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "platform/unique_fd.h"
#include "terminal/attention.h"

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

// A session's program from its start to its end: its process, which is
// reaped when the tab lets go of it, what ending or resizing it takes, and
// what its end tells.
class SessionLife;

// The session's process, as the tab holds it.
struct SessionProcess {
  std::shared_ptr<SessionLife> life;
  std::uint64_t id = 0;
  TerminalMode mode = TerminalMode::Pipes;
};

// One tab's session: where its keystrokes go (empty when there is none) and
// its process, each behind its own lock.
struct TabSession {
  PoisonableLock<InputHandle> input;
  PoisonableLock<std::optional<SessionProcess>> child;
};

// The tab a caller that names none has: the first tab, the one session of a
// desk without tabs.
inline constexpr std::string_view kMainTab = "main";
// Sessions running at once, whichever tabs they belong to.
inline constexpr std::size_t kMaxSessions = 16;

class TerminalState {
 public:
  TerminalState();
  ~TerminalState();
  TerminalState(const TerminalState&) = delete;
  TerminalState& operator=(const TerminalState&) = delete;

  // The tab's session, made empty on first use.
  [[nodiscard]] std::shared_ptr<TabSession> tab(std::string_view name);
  // The tab's session, or nothing when the tab has none.
  [[nodiscard]] std::shared_ptr<TabSession> find_tab(std::string_view name);
  // Lets go of a tab whose session has been stopped, unless the name has
  // been given another session since.
  void forget_tab(std::string_view name, const std::shared_ptr<TabSession>& session);
  // Every tab that has a session, for the desk's way out.
  [[nodiscard]] std::vector<std::pair<std::string, std::shared_ptr<TabSession>>> tabs();

  // Which tab the user looks at, and what a tab that needs them gets. The
  // pumps hold it too, as they may outlive the state.
  [[nodiscard]] TerminalAttention& attention() { return *attention_; }
  [[nodiscard]] const std::shared_ptr<TerminalAttention>& shared_attention() const {
    return attention_;
  }

  [[nodiscard]] const std::shared_ptr<PumpLink>& pump_link() const { return link_; }
  // The identity of a session whose starter did not choose one.
  [[nodiscard]] std::uint64_t next_session_id() { return ++last_session_id_; }

 private:
  std::shared_ptr<PumpLink> link_;
  std::atomic<std::uint64_t> last_session_id_{0};
  std::shared_ptr<TerminalAttention> attention_;
  std::mutex tabs_mutex_;
  std::map<std::string, std::shared_ptr<TabSession>, std::less<>> tabs_;
};

}  // namespace desk

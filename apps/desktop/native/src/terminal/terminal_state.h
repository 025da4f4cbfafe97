// The embedded CLI session held by the application: the child's stdin write
// end and the child itself, each behind its own lock.
#pragma once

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

// The pumps' way to the application. The state cuts it when it goes away, so
// a pump that outlives the application handle never calls into it.
class PumpLink;

class TerminalState {
 public:
  TerminalState();
  ~TerminalState();
  TerminalState(const TerminalState&) = delete;
  TerminalState& operator=(const TerminalState&) = delete;

  // The write end of the session child's stdin; empty when there is none.
  PoisonableLock<UniqueFd> input;
  // The session child, its three pipe ends already taken out.
  PoisonableLock<std::optional<Child>> child;

  [[nodiscard]] const std::shared_ptr<PumpLink>& pump_link() const { return link_; }

 private:
  std::shared_ptr<PumpLink> link_;
};

}  // namespace desk

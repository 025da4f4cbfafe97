/*
 * Submits a set of reads up front and hands each answer to at most one taker. Each submitted read
 * reports back through a callback that either stores the answer or passes it to a call already
 * waiting. The claimed flag, guarded by the mutex, decides between the two and is never cleared,
 * so a read that is claimed or dropped cannot be served again.
 */
#include "host/early_reads.h"

#include <mutex>
#include <optional>

namespace desk {

struct EarlyReads::State {
  struct Read {
    std::string name;
    std::optional<CommandResult> answer;
    std::vector<Completion> waiting;  // calls that claimed it before it arrived
    bool claimed = false;
  };

  std::mutex mutex;
  // The callbacks find their read by index, so the vector must not change size after the first
  // submit.
  std::vector<Read> reads;  // fixed once the constructor has submitted them
};

EarlyReads::EarlyReads(CommandRunner& runner, std::span<const std::string_view> names)
    : state_(std::make_shared<State>()) {
  for (std::string_view name : names) state_->reads.push_back({std::string(name), {}, {}, false});
  for (std::size_t index = 0; index < state_->reads.size(); ++index) {
    runner.submit(state_->reads[index].name, nlohmann::json::object(),
                  [state = state_, index](CommandResult result) {
                    std::vector<Completion> waiting;
                    {
                      std::lock_guard lock(state->mutex);
                      State::Read& read = state->reads[index];
                      waiting.swap(read.waiting);
                      // A claimed answer goes to its waiting call and is not kept.
                      if (!read.claimed) read.answer = result;
                    }
                    // Completions run after the lock is released, so one that calls back into this
                    // object does not deadlock.
                    for (Completion& done : waiting) done(result);
                  });
  }
}

EarlyReads::~EarlyReads() = default;

std::vector<std::pair<std::string, CommandResult>> EarlyReads::claim_arrived() {
  std::vector<std::pair<std::string, CommandResult>> arrived;
  std::lock_guard lock(state_->mutex);
  for (State::Read& read : state_->reads) {
    if (read.claimed || !read.answer) continue;
    read.claimed = true;
    arrived.emplace_back(read.name, std::move(*read.answer));
    read.answer.reset();
  }
  return arrived;
}

bool EarlyReads::serve(std::string_view name, const nlohmann::json& args, Completion& done) {
  std::optional<CommandResult> ready;
  {
    std::lock_guard lock(state_->mutex);
    State::Read* match = nullptr;
    for (State::Read& read : state_->reads) {
      if (read.name == name && !read.claimed) match = &read;
    }
    const bool plain = args.is_null() || (args.is_object() && args.empty());
    if (match == nullptr || !plain) {
      // Calls already in a waiting list stay there and still get their answer; only stored and
      // future unclaimed answers are lost. Since done has not been moved from, the caller can
      // still use it.
      for (State::Read& read : state_->reads) {
        read.claimed = true;
        read.answer.reset();
      }
      return false;
    }
    match->claimed = true;
    if (!match->answer) {
      match->waiting.push_back(std::move(done));
      return true;
    }
    ready = std::move(match->answer);
    match->answer.reset();
  }
  done(std::move(*ready));
  return true;
}

void EarlyReads::drop_unclaimed() {
  std::lock_guard lock(state_->mutex);
  for (State::Read& read : state_->reads) {
    read.claimed = true;
    read.answer.reset();
  }
}

}  // namespace desk

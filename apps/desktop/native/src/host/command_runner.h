// Runs desk commands off the caller's thread: the synchronous commands one at
// a time in arrival order on one command thread, assistant_chat on a small
// worker pool. Completions run on those threads; a shell hands them on.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/command_table.h"

namespace desk {

class CommandRunner {
 public:
  using Completion = std::function<void(CommandResult)>;

  explicit CommandRunner(CommandContext context, std::size_t workers = 4);
  ~CommandRunner();  // finishes what was submitted, then joins
  CommandRunner(const CommandRunner&) = delete;
  CommandRunner& operator=(const CommandRunner&) = delete;

  // An unknown name completes at once, on the caller's thread.
  void submit(std::string name, nlohmann::json args, Completion done);

  // Blocks until every submitted command has completed.
  void drain();

 private:
  struct Job {
    const CommandEntry* entry;
    nlohmann::json args;
    Completion done;
  };
  // Each lane has its own wake-up, so a submit wakes one thread of the lane
  // that has work instead of every thread of both.
  struct Lane {
    std::deque<Job> jobs;
    std::condition_variable wake;
    std::vector<std::thread> threads;
  };

  void work(Lane& lane);
  void finish_one();

  CommandContext context_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t outstanding_ = 0;
  bool stopping_ = false;
  Lane command_lane_;
  Lane worker_lane_;
};

}  // namespace desk

// Runs desk commands off the caller's thread. The synchronous commands keep
// their arrival order: a command that may write runs alone, after everything
// submitted before it has finished, on the one command thread; commands that
// only read run side by side on a small read pool, but never beside or ahead
// of a write submitted before them. The terminal sessions' commands have a
// lane of their own, one at a time in arrival order, beside all of that: a
// keystroke never waits behind a doctor run or a slow registry. assistant_chat
// runs on a worker pool and may overlap anything. Completions run on those
// threads; a shell hands them on.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/command_table.h"

namespace desk {

struct RunnerThreads {
  std::size_t readers = 3;  // the start load's reads are five; three cover its slow ones
  std::size_t workers = 4;
};

class CommandRunner {
 public:
  using Completion = std::function<void(CommandResult)>;

  explicit CommandRunner(CommandContext context, RunnerThreads threads = {},
                         std::span<const CommandEntry> table = command_table());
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

  // Reads and writes share one queue in arrival order; only its front may
  // start. A read at the front starts while no write runs; a write at the
  // front starts once nothing else of the queue runs. So nothing overtakes a
  // write, and a write overtakes nothing.
  [[nodiscard]] bool front_is(CommandThread kind) const;
  void run_writes();
  void run_reads();
  void run_workers();
  void run_terminal();
  // Takes the queue's jobs one after the other, until the runner stops.
  void run_in_order(std::deque<Job>& queue, std::condition_variable& wake);
  void run(Job& job);
  void finish_one();

  CommandContext context_;
  std::span<const CommandEntry> table_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t outstanding_ = 0;
  bool stopping_ = false;

  std::deque<Job> ordered_;
  std::size_t reads_running_ = 0;
  bool write_running_ = false;
  std::condition_variable write_wake_;
  std::condition_variable read_wake_;

  std::deque<Job> free_;
  std::condition_variable worker_wake_;

  std::deque<Job> terminal_;
  std::condition_variable terminal_wake_;

  std::vector<std::thread> threads_;
};

}  // namespace desk

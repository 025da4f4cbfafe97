#include "host/command_runner.h"

namespace desk {

CommandRunner::CommandRunner(CommandContext context, RunnerThreads threads,
                             std::span<const CommandEntry> table)
    : context_(context), table_(table) {
  threads_.emplace_back([this] { run_writes(); });
  threads_.emplace_back([this] { run_terminal(); });
  for (std::size_t i = 0; i < std::max<std::size_t>(threads.readers, 1); ++i) {
    threads_.emplace_back([this] { run_reads(); });
  }
  for (std::size_t i = 0; i < std::max<std::size_t>(threads.workers, 1); ++i) {
    threads_.emplace_back([this] { run_workers(); });
  }
}

CommandRunner::~CommandRunner() {
  drain();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  write_wake_.notify_all();
  read_wake_.notify_all();
  worker_wake_.notify_all();
  terminal_wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void CommandRunner::submit(std::string name, nlohmann::json args, Completion done) {
  const CommandEntry* entry = find_command(table_, name);
  if (entry == nullptr) {
    done(std::unexpected(unknown_command_text(name)));
    return;
  }
  {
    std::lock_guard lock(mutex_);
    auto& queue = entry->thread == CommandThread::Worker     ? free_
                  : entry->thread == CommandThread::Terminal ? terminal_
                                                             : ordered_;
    queue.push_back(Job{entry, std::move(args), std::move(done)});
    ++outstanding_;
  }
  switch (entry->thread) {
    case CommandThread::Worker:
      worker_wake_.notify_one();
      break;
    case CommandThread::Read:
      read_wake_.notify_one();
      break;
    case CommandThread::Command:
      write_wake_.notify_one();
      break;
    case CommandThread::Terminal:
      terminal_wake_.notify_one();
      break;
  }
}

void CommandRunner::drain() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return outstanding_ == 0; });
}

bool CommandRunner::front_is(CommandThread kind) const {
  return !ordered_.empty() && ordered_.front().entry->thread == kind;
}

void CommandRunner::run_writes() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      write_wake_.wait(lock, [&] {
        return (stopping_ && ordered_.empty()) ||
               (front_is(CommandThread::Command) && reads_running_ == 0);
      });
      if (ordered_.empty()) return;
      job = std::move(ordered_.front());
      ordered_.pop_front();
      write_running_ = true;
    }
    run(job);
    bool read_follows = false;
    {
      std::lock_guard lock(mutex_);
      write_running_ = false;
      read_follows = front_is(CommandThread::Read);
    }
    // Reads queued behind the write may now start, several at once. With
    // none queued the readers sleep on: each needless wake is a thread to
    // schedule on a machine with few cores, while the reply is on its way.
    if (read_follows) read_wake_.notify_all();
    finish_one();
  }
}

void CommandRunner::run_reads() {
  for (;;) {
    Job job;
    bool read_follows = false;
    {
      std::unique_lock lock(mutex_);
      read_wake_.wait(lock, [&] {
        return (stopping_ && ordered_.empty()) || (front_is(CommandThread::Read) && !write_running_);
      });
      if (ordered_.empty()) return;
      job = std::move(ordered_.front());
      ordered_.pop_front();
      ++reads_running_;
      read_follows = front_is(CommandThread::Read);
    }
    // Pass the turn on, so that a run of reads spreads over the pool.
    if (read_follows) read_wake_.notify_one();
    run(job);
    bool write_may_start = false;
    {
      std::lock_guard lock(mutex_);
      // The write thread is woken only for a write that waits for the reads.
      write_may_start = --reads_running_ == 0 && front_is(CommandThread::Command);
    }
    if (write_may_start) write_wake_.notify_one();
    finish_one();
  }
}

void CommandRunner::run_workers() { run_in_order(free_, worker_wake_); }

void CommandRunner::run_terminal() { run_in_order(terminal_, terminal_wake_); }

void CommandRunner::run_in_order(std::deque<Job>& queue, std::condition_variable& wake) {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake.wait(lock, [&] { return stopping_ || !queue.empty(); });
      if (queue.empty()) return;
      job = std::move(queue.front());
      queue.pop_front();
    }
    run(job);
    finish_one();
  }
}

void CommandRunner::run(Job& job) {
  // Nothing may unwind out of a lane's thread: that would end the process.
  CommandResult result = std::unexpected(std::string(job.entry->name) + " failed");
  try {
    result = invoke_entry(context_, *job.entry, job.args);
  } catch (...) {
  }
  try {
    job.done(std::move(result));
  } catch (...) {
    // The reply could not be delivered; the caller's side has gone or ran
    // out of memory, and the lane goes on.
  }
}

void CommandRunner::finish_one() {
  std::lock_guard lock(mutex_);
  if (--outstanding_ == 0) idle_.notify_all();
}

}  // namespace desk

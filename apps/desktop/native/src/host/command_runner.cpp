#include "host/command_runner.h"

namespace desk {

CommandRunner::CommandRunner(CommandContext context, std::size_t workers) : context_(context) {
  command_lane_.threads.emplace_back([this] { work(command_lane_); });
  for (std::size_t i = 0; i < std::max<std::size_t>(workers, 1); ++i) {
    worker_lane_.threads.emplace_back([this] { work(worker_lane_); });
  }
}

CommandRunner::~CommandRunner() {
  drain();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  command_lane_.wake.notify_all();
  worker_lane_.wake.notify_all();
  for (auto* lane : {&command_lane_, &worker_lane_}) {
    for (auto& thread : lane->threads) thread.join();
  }
}

void CommandRunner::submit(std::string name, nlohmann::json args, Completion done) {
  const CommandEntry* entry = find_command(name);
  if (entry == nullptr) {
    done(std::unexpected(unknown_command_text(name)));
    return;
  }
  Lane& lane = entry->thread == CommandThread::Worker ? worker_lane_ : command_lane_;
  {
    std::lock_guard lock(mutex_);
    lane.jobs.push_back(Job{entry, std::move(args), std::move(done)});
    ++outstanding_;
  }
  lane.wake.notify_one();
}

void CommandRunner::drain() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return outstanding_ == 0; });
}

void CommandRunner::work(Lane& lane) {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      lane.wake.wait(lock, [&] { return stopping_ || !lane.jobs.empty(); });
      if (lane.jobs.empty()) return;
      job = std::move(lane.jobs.front());
      lane.jobs.pop_front();
    }
    // Nothing may unwind out of a lane's thread: that would end the process.
    CommandResult result = std::unexpected(std::string(job.entry->name) + " failed");
    try {
      result = invoke_command(context_, job.entry->name, job.args);
    } catch (...) {
    }
    try {
      job.done(std::move(result));
    } catch (...) {
      // The reply could not be delivered; the caller's side has gone or ran
      // out of memory, and the lane goes on.
    }
    finish_one();
  }
}

void CommandRunner::finish_one() {
  std::lock_guard lock(mutex_);
  if (--outstanding_ == 0) idle_.notify_all();
}

}  // namespace desk

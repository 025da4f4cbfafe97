// Reads run ahead of their call: each answer serves one plain call, at once or
// when it arrives, and nothing is served once another call may have written
// what a read saw. A fake table whose slow read holds until the test lets it
// go shows the calls that wait for an answer still on its way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "core/app_handle.h"
#include "host/early_reads.h"
#include "terminal/terminal_state.h"

namespace desk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class Gate final : public AppHandle {
 public:
  std::optional<std::filesystem::path> resource_dir() const override { return std::nullopt; }
  void emit(std::string_view, const nlohmann::ordered_json&) override {}

  CommandResult slow() {
    std::unique_lock lock(mutex_);
    ++slow_runs;
    open_.wait(lock, [&] { return released_; });
    return nlohmann::ordered_json("slow answer");
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    open_.notify_all();
  }

  std::atomic<int> quick_runs = 0;
  int slow_runs = 0;  // under mutex_

 private:
  std::mutex mutex_;
  std::condition_variable open_;
  bool released_ = false;
};

constexpr CommandEntry kTable[] = {
    {"quick", CommandThread::Read,
     [](CommandContext& c, const json&) -> CommandResult {
       ++static_cast<Gate&>(c.app).quick_runs;
       return nlohmann::ordered_json("quick answer");
     }},
    {"slow", CommandThread::Read,
     [](CommandContext& c, const json&) -> CommandResult { return static_cast<Gate&>(c.app).slow(); }},
    {"write", CommandThread::Command, [](CommandContext&, const json&) -> CommandResult { return {}; }},
};

constexpr std::string_view kReads[] = {"quick", "slow"};

// A call's completion and the answer it got.
struct Call {
  std::promise<std::string> answer;
  EarlyReads::Completion done = [this](CommandResult result) {
    answer.set_value(result ? result->get<std::string>() : "error: " + result.error());
  };
  std::string wait() {
    auto future = answer.get_future();
    return future.wait_for(10s) == std::future_status::ready ? future.get() : "no answer";
  }
};

struct Fixture {
  Gate gate;
  TerminalState terminal;
  CommandRunner runner{CommandContext{gate, terminal}, {}, kTable};

  // Lets the quick read arrive while the slow one is still held.
  void wait_for_quick() {
    for (int i = 0; i < 1000 && gate.quick_runs == 0; ++i) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);  // its completion runs after the body
  }
  ~Fixture() {
    gate.release();
    runner.drain();
  }
};

TEST(EarlyReads, EachAnswerServesOneCallAtOnceOrWhenItArrives) {
  Fixture f;
  EarlyReads reads(f.runner, kReads);
  f.wait_for_quick();

  const auto arrived = reads.claim_arrived();
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_EQ(arrived[0].first, "quick");
  EXPECT_EQ(arrived[0].second.value(), "quick answer");

  Call slow;
  ASSERT_TRUE(reads.serve("slow", json::object(), slow.done)) << "a read on its way is waited for";
  Call second_slow;
  EXPECT_FALSE(reads.serve("slow", json::object(), second_slow.done));
  Call claimed_quick;
  EXPECT_FALSE(reads.serve("quick", json::object(), claimed_quick.done)) << "handed out once already";
  f.gate.release();
  EXPECT_EQ(slow.wait(), "slow answer");
  f.runner.drain();
  EXPECT_EQ(f.gate.quick_runs, 1);
  EXPECT_TRUE(reads.claim_arrived().empty());
}

TEST(EarlyReads, AnswerWaitingForItsCallIsGivenAtOnce) {
  Fixture f;
  EarlyReads reads(f.runner, kReads);
  f.wait_for_quick();
  Call quick;
  ASSERT_TRUE(reads.serve("quick", json(), quick.done));
  EXPECT_EQ(quick.wait(), "quick answer");
}

// After any other call a write may have changed what the reads saw: nothing
// unclaimed is served any more, also what arrives later. A call that had
// claimed its read before still gets it.
TEST(EarlyReads, AnyOtherCallDropsWhatIsUnclaimed) {
  struct Case {
    const char* what;
    std::string name;
    json args;
  };
  const Case cases[] = {
      {"another command", "write", json::object()},
      {"a read with arguments", "quick", json{{"depth", 1}}},
      {"arguments that are not an object", "slow", json::array()},
      {"the page gone", "", json()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    EarlyReads reads(f.runner, kReads);
    f.wait_for_quick();
    Call waiting;
    ASSERT_TRUE(reads.serve("slow", json::object(), waiting.done));

    Call other;
    if (c.name.empty()) {
      reads.drop_unclaimed();
    } else {
      EXPECT_FALSE(reads.serve(c.name, c.args, other.done));
    }
    Call quick;
    EXPECT_FALSE(reads.serve("quick", json::object(), quick.done));
    EXPECT_TRUE(reads.claim_arrived().empty());
    f.gate.release();
    EXPECT_EQ(waiting.wait(), "slow answer");
  }
}

}  // namespace
}  // namespace desk

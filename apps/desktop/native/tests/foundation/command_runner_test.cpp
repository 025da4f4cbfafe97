// The command runner's order: reads side by side, writes alone and in
// arrival order, nothing ahead of a write submitted before it. A fake table
// whose bodies hold until the test lets them go shows which commands run
// together; the real table shows that a read sent right after a write sees it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/command_runner.h"
#include "support/test_support.h"
#include "terminal/terminal_state.h"

namespace desk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The application the fake bodies run in. Each body enters with its tag,
// is checked against everything submitted before it, and waits until the
// test releases it (or, unheld, returns at once).
class Stage final : public AppHandle {
 public:
  enum class Hold { Yes, No };
  explicit Stage(Hold hold) : hold_(hold) {}

  std::optional<std::filesystem::path> resource_dir() const override { return std::nullopt; }
  void emit(std::string_view, const nlohmann::ordered_json&) override {}

  // Called by the test before it submits the command tagged `tag`.
  void submitted(const std::string& tag, CommandThread kind) {
    std::lock_guard lock(mutex_);
    order_.push_back({tag, kind});
  }

  CommandResult enter(const std::string& tag) {
    std::unique_lock lock(mutex_);
    check_start(tag);
    running_.insert(tag);
    started_.insert(tag);
    changed_.notify_all();
    if (hold_ == Hold::Yes) {
      changed_.wait(lock, [&] { return released_.contains(tag); });
    } else {
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::microseconds(std::hash<std::string>{}(tag) % 500));
      lock.lock();
    }
    running_.erase(tag);
    finished_.insert(tag);
    changed_.notify_all();
    return nlohmann::ordered_json(tag);
  }

  void release(const std::set<std::string>& tags) {
    std::lock_guard lock(mutex_);
    released_.insert(tags.begin(), tags.end());
    changed_.notify_all();
  }

  // Whether every one of `tags` has started (or finished) within the limit.
  bool wait_started(const std::set<std::string>& tags) {
    return wait([&] { return std::ranges::includes(started_, tags); });
  }
  bool wait_finished(const std::set<std::string>& tags) {
    return wait([&] { return std::ranges::includes(finished_, tags); });
  }

  std::set<std::string> started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  std::vector<std::string> violations() {
    std::lock_guard lock(mutex_);
    return violations_;
  }

 private:
  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, pred);
  }

  // The rule, checked as each command starts: a write only when every
  // command of the ordered lane submitted before it has finished; a read only
  // when every write submitted before it has finished. The worker lane is free.
  void check_start(const std::string& tag) {
    const auto me = std::ranges::find_if(order_, [&](const auto& e) { return e.first == tag; });
    if (me == order_.end()) {
      violations_.push_back(tag + " was never submitted");
      return;
    }
    if (me->second == CommandThread::Worker) return;
    for (auto before = order_.begin(); before != me; ++before) {
      const auto& [other, kind] = *before;
      if (kind == CommandThread::Worker) continue;
      const bool must_finish = me->second == CommandThread::Command || kind == CommandThread::Command;
      if (must_finish && !finished_.contains(other)) {
        violations_.push_back(tag + " started while " + other + " had not finished");
      }
    }
  }

  Hold hold_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, CommandThread>> order_;
  std::set<std::string> started_, running_, finished_, released_;
  std::vector<std::string> violations_;
};

CommandResult enter(CommandContext& c, const json& args) {
  return static_cast<Stage&>(c.app).enter(args.at("tag").get<std::string>());
}

constexpr CommandEntry kFakeTable[] = {
    {"read", CommandThread::Read, enter},
    {"write", CommandThread::Command, enter},
    {"chat", CommandThread::Worker, enter},
};

CommandThread kind_of(char letter) {
  switch (letter) {
    case 'R':
      return CommandThread::Read;
    case 'W':
      return CommandThread::Command;
    default:
      return CommandThread::Worker;
  }
}

const char* name_of(CommandThread kind) {
  switch (kind) {
    case CommandThread::Read:
      return "read";
    case CommandThread::Command:
      return "write";
    case CommandThread::Worker:
      return "chat";
    case CommandThread::Terminal:
      return "terminal";
  }
  return "";
}

// Submits one command per letter (R read, W write, C chat), tagged with its
// letter and position, and collects the replies.
class Submitter {
 public:
  Submitter(Stage& stage, CommandRunner& runner) : stage_(stage), runner_(runner) {}

  void submit(const std::string& letters) {
    for (char letter : letters) {
      const std::string tag = letter + std::to_string(next_++);
      stage_.submitted(tag, kind_of(letter));
      runner_.submit(name_of(kind_of(letter)), json{{"tag", tag}}, [this, tag](CommandResult result) {
        std::lock_guard lock(mutex_);
        replies_[tag] = result ? result->get<std::string>() : "error: " + result.error();
      });
    }
  }

  std::map<std::string, std::string> replies() {
    std::lock_guard lock(mutex_);
    return replies_;
  }

 private:
  Stage& stage_;
  CommandRunner& runner_;
  int next_ = 0;
  std::mutex mutex_;
  std::map<std::string, std::string> replies_;
};

struct Interleaving {
  std::string letters;                        // submitted together, in this order
  std::vector<std::set<std::string>> waves;   // what runs together, wave after wave
};

TEST(CommandRunner, ReadsOverlapAndNothingOvertakesAWrite) {
  const std::vector<Interleaving> cases = {
      {"RRR", {{"R0", "R1"}, {"R2"}}},  // two readers in the pool
      {"RWR", {{"R0"}, {"W1"}, {"R2"}}},
      {"WRRW", {{"W0"}, {"R1", "R2"}, {"W3"}}},
      {"RRWRR", {{"R0", "R1"}, {"W2"}, {"R3", "R4"}}},
      {"WW", {{"W0"}, {"W1"}}},
      {"RWC", {{"R0", "C2"}, {"W1"}}},  // a chat waits for nothing
      {"WCR", {{"W0", "C1"}, {"R2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.letters);
    TerminalState terminal;
    Stage stage(Stage::Hold::Yes);
    CommandRunner runner(CommandContext{stage, terminal}, RunnerThreads{.readers = 2, .workers = 2},
                         kFakeTable);
    Submitter submitter(stage, runner);
    submitter.submit(c.letters);

    std::set<std::string> expected_started;
    for (const auto& wave : c.waves) {
      expected_started.insert(wave.begin(), wave.end());
      ASSERT_TRUE(stage.wait_started(wave)) << "a wave did not start together";
      // Whatever should wait has had a moment to start wrongly.
      std::this_thread::sleep_for(30ms);
      EXPECT_EQ(stage.started(), expected_started);
      stage.release(wave);
      ASSERT_TRUE(stage.wait_finished(wave));
    }
    runner.drain();
    EXPECT_EQ(stage.violations(), std::vector<std::string>{});
    EXPECT_EQ(submitter.replies().size(), c.letters.size());
    for (const auto& [tag, reply] : submitter.replies()) EXPECT_EQ(reply, tag);
  }
}

TEST(CommandRunner, ManyMixedCommandsKeepTheOrderAndAllComplete) {
  TerminalState terminal;
  Stage stage(Stage::Hold::No);
  std::mt19937 random(15);
  std::string letters;
  for (int i = 0; i < 400; ++i) letters += "RRRWC"[random() % 5];
  {
    CommandRunner runner(CommandContext{stage, terminal}, RunnerThreads{}, kFakeTable);
    Submitter submitter(stage, runner);
    // In bursts, so that queues form and drain while commands still arrive.
    for (std::size_t at = 0; at < letters.size(); at += 20) {
      submitter.submit(letters.substr(at, 20));
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
    }
    runner.drain();
    EXPECT_EQ(submitter.replies().size(), letters.size());
  }
  EXPECT_EQ(stage.violations(), std::vector<std::string>{});
}

TEST(CommandRunner, UnknownNamesCompleteAtOnce) {
  TerminalState terminal;
  Stage stage(Stage::Hold::No);
  CommandRunner runner(CommandContext{stage, terminal}, RunnerThreads{}, kFakeTable);
  std::optional<CommandResult> result;
  runner.submit("Read", json::object(), [&](CommandResult r) { result = std::move(r); });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, CommandResult(std::unexpected(std::string("unknown command `Read`"))));
}

// Through the real table, as the page sends them: each read goes out right
// behind a write, before the write has answered, and must see it.
TEST(CommandRunner, AReadSentRightAfterAWriteSeesIt) {
  test::TempDir dir;
  test::InvokeHost host({{"HOME", (dir / "home").string()},
                         {"XDG_DATA_HOME", (dir / "data").string()},
                         {"TORVIN_CONFIG_DIR", (dir / "config").string()},
                         {"npm_config_registry", ""},
                         {"TORVIN_DESK_DOWNLOAD_BASE", ""}});
  struct Pair {
    std::string write;
    json args;
    std::string read;
    std::function<void(const json& value)> check;
  };
  std::vector<Pair> pairs;
  for (int round = 0; round < 4; ++round) {
    const std::string n = std::to_string(round);
    pairs.push_back({"set_workspace_cwd", {{"cwd", "/workspace-" + n}}, "get_workspace_cwd",
                     [n](const json& v) { EXPECT_EQ(v, "/workspace-" + n); }});
    pairs.push_back({"save_assistant_profile",
                     {{"profile", {{"name", "P"}, {"apiUrl", "http://127.0.0.1/v1"}, {"model", "m-" + n}}}},
                     "get_assistant_profiles",
                     [n](const json& v) {
                       ASSERT_TRUE(v.is_array());
                       EXPECT_TRUE(std::ranges::any_of(v, [&](const json& p) { return p["model"] == "m-" + n; }))
                           << v.dump();
                     }});
    const std::string mode = round % 2 ? "plan" : "acceptEdits";
    pairs.push_back({"update_permissions", {{"mode", mode}}, "read_config_summary",
                     [mode](const json& v) {
                       EXPECT_NE(v.get<std::string>().find("defaultMode: " + mode), std::string::npos);
                     }});
  }
  std::map<int, const Pair*> reads;
  for (const auto& pair : pairs) {
    host.send(pair.write, pair.args);
    reads[host.send(pair.read)] = &pair;
  }
  for (std::size_t replies = 0; replies < 2 * pairs.size(); ++replies) {
    auto reply = host.next();
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ((*reply)["ok"], true) << reply->dump();
    if (auto read = reads.find((*reply)["id"].get<int>()); read != reads.end()) {
      SCOPED_TRACE(read->second->read);
      read->second->check((*reply)["value"]);
    }
  }
}

}  // namespace
}  // namespace desk

// The bridge's checks and texts without a window: message parsing, the
// permission grant, navigation decisions, encoding of values into scripts,
// and the flow control of events.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "shell/bridge_protocol.h"
#include "shell/event_channel.h"
#include "shell/startup_log.h"
#include "terminal/terminal_session.h"
#include "support/test_support.h"

namespace desk {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

TEST(BridgeMessage, Parsing) {
  const struct {
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {R"({"cmd": "get_workspace_cwd", "args": {}})", ""},
      {R"({"cmd": "get_workspace_cwd"})", ""},
      {R"({"cmd": "get_workspace_cwd", "args": null})", ""},
      {R"({"cmd": "x", "args": {"a": 1}, "extra": true})", ""},
      {"not json", "a bridge message is a JSON object"},
      {"[1, 2]", "a bridge message is a JSON object"},
      {R"({"args": {}})", "a bridge message needs a string `cmd`"},
      {R"({"cmd": 7})", "a bridge message needs a string `cmd`"},
      {R"({"cmd": "set_workspace_cwd", "args": ["/tmp"]})",
       "invalid arguments for command `set_workspace_cwd`: expected a JSON object"},
      {R"({"cmd": "x", "args": "{}"})", "invalid arguments for command `x`: expected a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto request = parse_bridge_message(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(request.has_value()) << request.error();
      EXPECT_TRUE(request->args.is_object());
    } else {
      ASSERT_FALSE(request.has_value());
      EXPECT_EQ(request.error(), c.error);
    }
  }
  EXPECT_EQ(parse_bridge_message(R"({"cmd":"x","args":{"a":1}})")->args, json({{"a", 1}}));

  // A page message nested past the limit is refused before anything copies it.
  const auto nested = [](std::size_t depth) {
    return R"({"cmd":"save_assistant_profile","args":{"profile":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}}";
  };
  EXPECT_TRUE(parse_bridge_message(nested(250)).has_value());
  for (std::size_t depth : {std::size_t{260}, std::size_t{100'000}}) {
    auto refused = parse_bridge_message(nested(depth));
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find("256"), std::string::npos) << refused.error();
  }
}

TEST(BridgeGrant, DeskCommandsAndGrantedShellOperationsOnly) {
  const struct {
    std::string cmd;
    std::optional<Operation> granted;
  } cases[] = {
      {"get_workspace_cwd", Operation::DeskCommand},
      {"assistant_chat", Operation::DeskCommand},
      {"install_torvin_cli", Operation::DeskCommand},
      // Not one of the 19, but still a desk command name: the runner refuses it.
      {"Get_Workspace_Cwd", Operation::DeskCommand},
      {"plugin:event|listen", Operation::EventListen},
      {"plugin:event|unlisten", Operation::EventUnlisten},
      {"plugin:event|emit", Operation::EventEmit},
      {"plugin:app|name", Operation::AppName},
      {"plugin:app|version", Operation::AppVersion},
      {"plugin:app|identifier", Operation::AppIdentifier},
      {"plugin:window|set_title", std::nullopt},
      {"plugin:window|close", std::nullopt},
      {"plugin:process|exit", std::nullopt},
      {"plugin:shell|execute", std::nullopt},
      {"plugin:event|listen ", std::nullopt},
      {"plugin:Event|listen", std::nullopt},
      {"plugin:", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    auto operation = check_grant(c.cmd);
    if (c.granted) {
      ASSERT_TRUE(operation.has_value()) << operation.error();
      EXPECT_EQ(*operation, *c.granted);
    } else {
      ASSERT_FALSE(operation.has_value());
      EXPECT_NE(operation.error().find(c.cmd.substr(7)), std::string::npos);
    }
  }
  EXPECT_EQ(check_grant("plugin:window|set_title").error(),
            "operation `window|set_title` is not allowed for the window `main`");
}

TEST(BridgeNavigation, StaysOnThePageAndSendsWebLinksToTheBrowser) {
  const PageOrigin packaged{"torvin-desk://app/"};
  using enum NavigationVerdict;
  const struct {
    std::string uri;
    NavigationKind kind;
    UserGesture gesture;
    NavigationVerdict verdict;
  } cases[] = {
      {"torvin-desk://app/index.html", NavigationKind::SameWindow, UserGesture::No, Allow},
      {"torvin-desk://app", NavigationKind::SameWindow, UserGesture::No, Allow},
      {"torvin-desk://app/index.html", NavigationKind::NewWindow, UserGesture::Yes, Refuse},
      {"torvin-desk://app.evil/", NavigationKind::SameWindow, UserGesture::No, Refuse},
      {"torvin-desk://other/", NavigationKind::SameWindow, UserGesture::No, Refuse},
      {"https://example.com/", NavigationKind::SameWindow, UserGesture::No, Refuse},
      {"https://example.com/", NavigationKind::SameWindow, UserGesture::Yes, OpenInBrowser},
      {"HTTP://example.com/", NavigationKind::NewWindow, UserGesture::Yes, OpenInBrowser},
      {"http://example.com/", NavigationKind::NewWindow, UserGesture::No, Refuse},
      {"javascript:alert(1)", NavigationKind::SameWindow, UserGesture::Yes, Refuse},
      {"file:///etc/passwd", NavigationKind::SameWindow, UserGesture::Yes, Refuse},
      {"data:text/html,hi", NavigationKind::NewWindow, UserGesture::Yes, Refuse},
      {"about:blank", NavigationKind::SameWindow, UserGesture::No, Refuse},
      {"mailto:a@b.c", NavigationKind::SameWindow, UserGesture::Yes, Refuse},
      {"", NavigationKind::SameWindow, UserGesture::Yes, Refuse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(decide_navigation(packaged, c.uri, c.kind, c.gesture), c.verdict);
  }
  const PageOrigin dev{"http://127.0.0.1:1420/"};
  EXPECT_EQ(decide_navigation(dev, "http://127.0.0.1:1420/src/main.tsx", NavigationKind::SameWindow,
                              UserGesture::No),
            Allow);
  EXPECT_EQ(decide_navigation(dev, "http://127.0.0.1:1420@evil.test/", NavigationKind::SameWindow,
                              UserGesture::No),
            Refuse);
}

TEST(BridgeText, EveryValueIsEncodedByTheJsonLibrary) {
  const std::string hostile = "\"]);alert(1);//</script>\u2028\\";
  const std::string reply = reply_text(ordered_json(hostile));
  EXPECT_EQ(json::parse(reply), json({{"ok", true}, {"value", hostile}}));
  EXPECT_EQ(json::parse(reply_text(std::unexpected(hostile))), json({{"ok", false}, {"error", hostile}}));
  EXPECT_EQ(reply_text(ordered_json()), R"({"ok":true,"value":null})");

  // Invalid UTF-8 from a process becomes U+FFFD rather than a broken script.
  const std::string entry = event_entry("terminal-output", {{"stream", "stdout"}, {"data", "a\xff" "b"}});
  EXPECT_EQ(entry, "[\"terminal-output\",{\"stream\":\"stdout\",\"data\":\"a\xEF\xBF\xBD" "b\"}]");
  EXPECT_EQ(json::parse(delivery_batch(entry + "," + entry)), json::parse("[" + entry + "," + entry + "]"));

  for (const char* name : {"terminal-output", "a/b:c_d", "X1"}) EXPECT_TRUE(valid_event_name(name)) << name;
  for (const char* name : {"", "a b", "a'b", "终端", "a\"b"}) EXPECT_FALSE(valid_event_name(name)) << name;
}

// ---- Event flow control ----------------------------------------------------

struct ChannelFixture {
  std::atomic<int> wakes{0};
  EventChannel channel{[this] { ++wakes; }, {.credit = 256}};
};

ordered_json payload_of(std::size_t bytes) { return {{"data", std::string(bytes, 'x')}}; }

TEST(EventChannel, OnlyWantedEventsAreQueuedAndBatchesKeepEachEvent) {
  ChannelFixture f;
  f.channel.emit("terminal-output", payload_of(1));  // nobody listens yet
  EXPECT_EQ(f.channel.take(), std::nullopt);
  EXPECT_EQ(f.wakes, 0);

  const auto id = f.channel.subscribe("terminal-output");
  f.channel.emit("terminal-output", {{"data", "a"}});
  f.channel.emit("other", {{"data", "z"}});
  f.channel.emit("terminal-output", {{"data", "b"}});
  EXPECT_EQ(f.wakes, 1);  // one wake for a batch, not one per event
  auto batch = f.channel.take();
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(batch->count, 2u);
  EXPECT_EQ(batch->entries, R"(["terminal-output",{"data":"a"}],["terminal-output",{"data":"b"}])");
  EXPECT_EQ(f.channel.take(), std::nullopt);  // one batch at a time

  f.channel.emit("terminal-output", {{"data", "c"}});
  EXPECT_EQ(f.wakes, 1);  // delivery in progress: the owner asks again when it is done
  EXPECT_TRUE(f.channel.delivered(*batch));
  EXPECT_EQ(f.channel.take()->count, 1u);

  f.channel.unsubscribe("terminal-output", id);
  f.channel.emit("terminal-output", {{"data", "d"}});
  // Only the batch still in flight counts.
  EXPECT_EQ(f.channel.pending_bytes(), event_entry("terminal-output", {{"data", "c"}}).size());
}

TEST(EventChannel, AnEmitterWaitsWhileThePageIsBehind) {
  ChannelFixture f;
  f.channel.subscribe("e");
  f.channel.emit("e", payload_of(150));  // fits
  auto first = f.channel.take();
  ASSERT_TRUE(first);

  auto blocked = std::async(std::launch::async, [&] { f.channel.emit("e", payload_of(150)); });
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
  EXPECT_FALSE(f.channel.try_emit("e", payload_of(150)));  // the main thread never waits

  f.channel.delivered(*first);  // the page has run the first batch
  EXPECT_EQ(blocked.wait_for(5s), std::future_status::ready);
  auto second = f.channel.take();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->count, 1u);
  EXPECT_LE(f.channel.pending_bytes(), 256u);

  // An event larger than the whole credit still goes through, on its own.
  f.channel.delivered(*second);
  f.channel.emit("e", payload_of(1000));
  EXPECT_EQ(f.channel.take()->count, 1u);
}

TEST(EventChannel, AnotherBatchGoesInFlightOnceItCarriesItsShareOfTheCredit) {
  std::atomic<int> wakes{0};
  EventChannel channel([&] { ++wakes; }, {.credit = 400, .max_in_flight = 2});
  channel.subscribe("e");
  channel.emit("e", payload_of(100));
  auto first = channel.take();  // nothing in flight: even a small batch goes at once
  ASSERT_TRUE(first);
  EXPECT_EQ(wakes, 1);
  // A few bytes would hold the second slot for a whole round trip: the owner
  // is asked again only once half the credit waits.
  channel.emit("e", {{"n", 2}});
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(channel.take(), std::nullopt);
  channel.emit("e", payload_of(200));
  EXPECT_EQ(wakes, 2);
  auto second = channel.take();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->count, 2u);
  channel.emit("e", {{"n", 3}});
  EXPECT_EQ(channel.take(), std::nullopt);  // both slots are taken
  EXPECT_EQ(channel.pending_bytes(), first->bytes + second->bytes + event_entry("e", {{"n", 3}}).size());

  auto blocked = std::async(std::launch::async, [&] { channel.emit("e", payload_of(150)); });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);  // in-flight bytes count
  // A report that leaves nothing in flight lets whatever waits go, however small.
  EXPECT_FALSE(channel.delivered(*first));
  EXPECT_TRUE(channel.delivered(*second));
  auto third = channel.take();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->entries.substr(0, 13), R"(["e",{"n":3}])");
  channel.delivered(*third);
  EXPECT_EQ(blocked.wait_for(5s), std::future_status::ready);
}

TEST(EventChannel, EachLaneHasItsOwnCreditAndTheLanesAreTakenInTurn) {
  ChannelFixture f;  // 256 bytes of credit, one batch in flight
  f.channel.subscribe("e");
  // Lane "flood" fills its credit and has its batch on the way; its next
  // event waits for the page.
  f.channel.emit("e", payload_of(200), "flood");
  auto flood = f.channel.take();
  ASSERT_TRUE(flood);
  EXPECT_EQ(flood->lane, "flood");
  auto blocked = std::async(std::launch::async, [&] { f.channel.emit("e", payload_of(200), "flood"); });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);

  // Another lane's event neither waits nor stays behind the flood's batch.
  EXPECT_TRUE(f.channel.try_emit("e", {{"data", "echo"}}, "typing"));
  auto echo = f.channel.take();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->lane, "typing");
  EXPECT_EQ(echo->entries, R"(["e",{"data":"echo"}])");
  // Its report returns its own credit, not the flood's.
  f.channel.delivered(*echo);
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  f.channel.delivered(*flood);
  EXPECT_EQ(blocked.wait_for(5s), std::future_status::ready);

  // With several lanes ready, each gets its turn before any gets a second.
  auto drain = [&] {
    std::vector<std::string> order;
    while (auto batch = f.channel.take()) {
      order.push_back(batch->lane);
      f.channel.delivered(*batch);
      if (order.size() > 8) break;
    }
    return order;
  };
  EXPECT_EQ(drain(), std::vector<std::string>{"flood"});
  for (const char* lane : {"a", "b", "c"}) f.channel.emit("e", payload_of(10), lane);
  auto first = f.channel.take();
  ASSERT_TRUE(first);
  f.channel.emit("e", payload_of(10), first->lane);  // ready again at once
  f.channel.delivered(*first);
  const auto rest = drain();
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_EQ(rest.back(), first->lane);
  EXPECT_EQ(f.channel.pending_bytes(), 0u);
}

TEST(EventChannel, TheCreditFollowsWhatThePageTakesInWithinTheLatency) {
  EventChannel channel([] {}, {.credit = 1600, .latency = 10ms});
  channel.subscribe("e");
  auto deliver_after = [&](std::chrono::milliseconds delay) {
    channel.emit("e", payload_of(200));
    auto batch = channel.take();
    ASSERT_TRUE(batch);
    std::this_thread::sleep_for(delay);
    channel.delivered(*batch);
  };
  for (int i = 0; i < 4; ++i) deliver_after(100ms);  // ~2 KB/s: 20 bytes in 10 ms
  EXPECT_LT(channel.credit(), 300u);
  EXPECT_GE(channel.credit(), 200u);  // never below an eighth
  // A fast page earns it all back within a few dozen batches (the rate is
  // taken over the last few together).
  for (int i = 0; i < 24; ++i) deliver_after(0ms);
  EXPECT_GT(channel.credit(), 1500u);
  EXPECT_LE(channel.credit(), 1600u);
}

TEST(EventChannel, TheCreditIsPacedByThePagesOwnTime) {
  // 200-byte events, a 10 ms target, between 200 and 1600 bytes of credit.
  using PageTime = EventChannel::PageTime;
  struct Case {
    const char* name;
    std::chrono::milliseconds trip;        // from taken to reported
    std::vector<std::optional<PageTime>> page;  // what the page says, batch after batch
    std::size_t at_least, at_most;
  };
  const Case cases[] = {
      // The page is fast but its reports take long to come back: what it
      // spent counts, not the trip.
      {"fast page, long round trip", 40ms, {PageTime{500us}}, 1500, 1600},
      // Without the page's own word the same looks like a slow page.
      {"same, timed by the desk alone", 40ms, {std::nullopt}, 200, 300},
      {"slow page", 40ms, {PageTime{40ms}}, 200, 300},
      // The page parses in slices and reports every batch of a slice at its
      // end: the first carries the slice's time, the others nearly none.
      // Taken one by one, those would look endlessly fast.
      {"batches finished in one slice", 10ms,
       {PageTime{40ms}, PageTime{0us}, PageTime{1ms}, PageTime{0us}}, 200, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventChannel channel([] {}, {.credit = 1600, .latency = 10ms, .min_credit = 200});
    channel.subscribe("e");
    EXPECT_EQ(channel.credit(), 200u);  // a flood that begins is let ahead by the least
    for (std::size_t i = 0; i < 8; ++i) {
      channel.emit("e", payload_of(200));
      auto batch = channel.take();
      ASSERT_TRUE(batch);
      std::this_thread::sleep_for(c.trip);
      channel.delivered(*batch, c.page[i % c.page.size()]);
    }
    EXPECT_GE(channel.credit(), c.at_least);
    EXPECT_LE(channel.credit(), c.at_most);
  }
}

TEST(EventChannel, TypingShortensTheTargetForAWhile) {
  // The page takes 200 bytes in 5 ms: 400 bytes in the 10 ms typing target,
  // 1600 in the 40 ms one. The typing target has a floor of its own, below
  // the other's.
  using PageTime = EventChannel::PageTime;
  EventChannel channel([] {}, {.credit = 4000, .latency = 10ms, .min_credit = 800,
                               .bulk_latency = 40ms, .typing_hold = 500ms,
                               .typing_min_credit = 200});
  channel.subscribe("e");
  auto deliver = [&](std::string_view lane = {}) {
    channel.emit("e", payload_of(200), lane);
    auto batch = channel.take();
    ASSERT_TRUE(batch);
    channel.delivered(*batch, PageTime{5ms});
  };
  for (int i = 0; i < 8; ++i) deliver();
  for (int i = 0; i < 8; ++i) deliver("other");
  EXPECT_NEAR(channel.credit(), 1600, 200);
  // A key: the credit shrinks at once, before any batch reports, and stays
  // short while the keys keep coming. Every lane's does: the page parses
  // them all on one thread, so another lane's backlog delays the echo too.
  channel.note_input();
  EXPECT_NEAR(channel.credit(), 400, 50);
  EXPECT_NEAR(channel.credit("other"), 400, 50);
  EXPECT_EQ(channel.credit("new"), 800u);  // a lane not yet used starts at the floor
  deliver();
  EXPECT_NEAR(channel.credit(), 400, 50);
  // Once the typing has stopped, the next report lets it grow again.
  std::this_thread::sleep_for(600ms);
  deliver();
  EXPECT_NEAR(channel.credit(), 1600, 200);
}

TEST(EventChannel, AFloodThatBeganWhileTypingIsNotHeldAtTheTypingFloor) {
  // A key, then a flood the page first takes in slowly: the credit sits at
  // the typing floor, which passes one event per round trip. Those single
  // events must still count as a rate, and the bulk floor must come back
  // with the hold's end, or the flood crawls on one event per trip for good.
  using PageTime = EventChannel::PageTime;
  EventChannel channel([] {}, {.credit = 8000, .max_in_flight = 4, .latency = 10ms,
                               .min_credit = 3200, .bulk_latency = 40ms,
                               .typing_hold = 300ms, .typing_min_credit = 400});
  channel.subscribe("e");
  auto flood_once = [&](PageTime page) {
    while (channel.try_emit("e", payload_of(200))) {
    }
    auto batch = channel.take();
    ASSERT_TRUE(batch);
    channel.delivered(*batch, page);
  };
  channel.note_input();
  for (int i = 0; i < 12; ++i) flood_once(PageTime{20ms});
  EXPECT_LE(channel.credit(), 430u);  // one 200-byte event at a time
  std::this_thread::sleep_for(400ms);
  flood_once(PageTime{20ms});
  EXPECT_GE(channel.credit(), 3200u);
  // And a page that has become fast earns the whole credit back.
  for (int i = 0; i < 24; ++i) flood_once(PageTime{100us});
  EXPECT_GT(channel.credit(), 7000u);
}

// A terminal pump feeding the channel: while the page is behind the pump
// holds at most one read, so the flood stays in the program's pipe; nothing
// is lost.
class ChannelApp final : public AppHandle {
 public:
  explicit ChannelApp(EventChannel& channel) : channel_(channel) {}
  std::optional<std::filesystem::path> resource_dir() const override { return std::nullopt; }
  void emit(std::string_view event, const ordered_json& payload) override {
    offered += payload["data"].get_ref<const std::string&>().size();
    channel_.emit(event, payload);
    accepted += payload["data"].get_ref<const std::string&>().size();
  }
  std::atomic<std::size_t> offered{0};
  std::atomic<std::size_t> accepted{0};

 private:
  EventChannel& channel_;
};

TEST(EventChannel, APumpHeldBackByThePageLeavesTheFloodInThePipeAndLosesNothing) {
  constexpr std::size_t kCredit = 32 * 1024;
  EventChannel channel([] {}, {.credit = kCredit, .max_in_flight = 2});
  channel.subscribe(std::string(kTerminalOutputEvent));
  ChannelApp app(channel);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  const int pipe_size = ::fcntl(write_end.get(), F_GETPIPE_SZ);
  UniqueFd watch(::dup(read_end.get()));  // to see what is left in the pipe

  // Numbered lines, far more than the pipe and the credit together hold.
  std::string flood;
  for (int i = 0; flood.size() < 4 * 1024 * 1024; ++i) flood += "line " + std::to_string(i) + "\n";
  std::atomic<std::size_t> written{0};
  std::thread writer([&] {
    for (std::size_t at = 0; at < flood.size();) {
      const ssize_t n = ::write(write_end.get(), flood.data() + at, std::min<std::size_t>(8192, flood.size() - at));
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
      written += static_cast<std::size_t>(n);
    }
    write_end.reset();
  });
  std::thread pump([&] { pipe_terminal_output(app, std::move(read_end), "stdout"); });

  // The page takes nothing for a while: the pump stops with one read at most.
  std::this_thread::sleep_for(300ms);
  int in_pipe = 0;
  ASSERT_EQ(::ioctl(watch.get(), FIONREAD, &in_pipe), 0);
  EXPECT_LE(app.offered.load() - app.accepted.load(), kPumpReadSize);
  EXPECT_EQ(written.load() - static_cast<std::size_t>(in_pipe), app.offered.load());
  EXPECT_LE(channel.pending_bytes(), kCredit + 1024);
  EXPECT_LT(written.load(), static_cast<std::size_t>(pipe_size) + kCredit + 8192);

  // Then it takes everything, with a little delay per batch.
  std::string received;
  for (bool ended = false; !ended;) {
    auto batch = channel.take();
    if (!batch) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    EXPECT_LE(channel.pending_bytes(), kCredit + 8192);
    for (const auto& entry : json::parse("[" + batch->entries + "]")) {
      const auto& payload = entry[1];
      if (payload["stream"] == "system") ended = true;
      else received += payload["data"].get<std::string>();
    }
    std::this_thread::sleep_for(200us);
    channel.delivered(*batch);
  }
  writer.join();
  pump.join();
  EXPECT_EQ(received.size(), flood.size());
  EXPECT_TRUE(received == flood);  // complete and in order
}

TEST(EventChannel, NothingIsLostOrReorderedUnderPressure) {
  ChannelFixture f;
  f.channel.subscribe("e");
  constexpr int kEvents = 2000;
  std::thread producer([&] {
    for (int i = 0; i < kEvents; ++i) f.channel.emit("e", {{"n", i}});
  });
  std::string all;
  int seen = 0;
  while (seen < kEvents) {
    auto batch = f.channel.take();
    if (!batch) {
      std::this_thread::yield();
      continue;
    }
    EXPECT_LE(batch->bytes, 256u);
    seen += static_cast<int>(batch->count);
    all += batch->entries + ",";
    f.channel.delivered(*batch);
  }
  producer.join();
  all.pop_back();
  const json events = json::parse("[" + all + "]");
  ASSERT_EQ(events.size(), static_cast<std::size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) ASSERT_EQ(events[i][1]["n"], i);
}

TEST(EventChannel, ANewPageOrAClosedWindowReleasesBlockedEmitters) {
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "window closed" : "page replaced");
    ChannelFixture f;
    f.channel.subscribe("e");
    f.channel.emit("e", payload_of(200));
    auto blocked = std::async(std::launch::async, [&] { f.channel.emit("e", payload_of(200)); });
    EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
    close ? f.channel.close() : f.channel.reset_page();
    EXPECT_EQ(blocked.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.channel.take(), std::nullopt);  // dropped: the page that wanted them is gone
    EXPECT_EQ(f.channel.pending_bytes(), 0u);
    f.channel.subscribe("e");
    f.channel.emit("e", payload_of(10));
    EXPECT_EQ(f.channel.take().has_value(), !close);
  }
}

TEST(StartupLog, MessageAndFileHoldTheLastFailureOnly) {
  test::TempDir dir;
  test::ScopedEnv data("XDG_DATA_HOME", (dir / "a" / "b").string());
  const auto log = dir / "a" / "b" / "Torvin Desk" / "startup-error.log";
  EXPECT_EQ(startup_log_path(), log);
  EXPECT_EQ(startup_failure_message("boom"),
            "Torvin Desk failed to start.\n\nboom\n\nIf WebView2 is missing, install Microsoft "
            "Edge WebView2 Runtime, then retry.\nLog: " +
                log.string());
  log_startup_error("first failure, longer than the second");
  log_startup_error("second");
  EXPECT_EQ(test::read_file(log), "second\n");

  // A link planted at the log's name is replaced, not written through.
  test::write_file(dir / "victim", "precious");
  std::filesystem::remove(log);
  std::filesystem::create_symlink(dir / "victim", log);
  log_startup_error("third");
  EXPECT_EQ(test::read_file(dir / "victim"), "precious");
  EXPECT_FALSE(std::filesystem::is_symlink(log));
  EXPECT_EQ(test::read_file(log), "third\n");

  // An unwritable place is ignored.
  test::write_file(dir / "file", "");
  test::ScopedEnv blocked("XDG_DATA_HOME", (dir / "file").string());
  log_startup_error("nowhere to go");
}

}  // namespace
}  // namespace desk

// Events from native threads to the page, with bounded memory. An emitter
// blocks while the events already pending (queued or being delivered) would
// exceed the credit, so a page that falls behind slows the terminal pumps
// down instead of growing the desk. Nothing is dropped or merged; pending
// events travel together in one delivery, each still its own event.
//
// Events go in lanes (a terminal session's output has one of its own; other
// events share the unnamed one). Each lane keeps its events in order and has
// its own credit and batches in flight, so one lane's flood never holds up
// another's events: an emitter waits only for its own lane. The order
// between lanes is not kept.
//
// The owner (the window, on its own thread) is woken when there is something
// to send, takes batches (each from one lane, the lanes in turn, up to
// `max_in_flight` of a lane at once), and reports each when the page has
// taken it in. A second batch in flight lets the page start on it while the
// first one's report travels back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace desk {

class EventChannel {
 public:
  // Called on an emitter's thread, without the channel's lock, when a batch is
  // ready and the owner has not been asked yet. It must only schedule work.
  using Wake = std::function<void()>;

  struct Batch {
    std::string lane;
    std::string entries;  // comma-joined event entries
    std::size_t bytes = 0;
    std::size_t count = 0;
    std::chrono::steady_clock::time_point taken{};
  };

  static constexpr std::size_t kDefaultCredit = 1 << 20;

  // With a `latency` target the credit follows the page: it becomes what the
  // page takes in within that time (between `min_credit`, by default an
  // eighth of `credit`, and all of it), so that during a flood newer output
  // (a typed key's echo) waits behind no more than that. It starts at the
  // least, so a flood that begins is not let ahead by more than the page has
  // shown it can take. Without a target the credit stays fixed.
  //
  // With more than one batch allowed in flight, the next one is taken only
  // once it carries its share of the credit (or nothing is in flight): the
  // page then always has work on its way while a report travels back.
  //
  // A short target costs throughput: the page runs dry whenever a report and
  // the next batch are still on their way. It only pays while someone waits
  // for an echo, so with a `bulk_latency` the short target (and its own
  // floor, `typing_min_credit` when set) holds for `typing_hold` after the
  // last `note_input`, and the longer one otherwise.
  struct Pacing {
    std::size_t credit = kDefaultCredit;
    std::size_t max_in_flight = 1;
    std::chrono::milliseconds latency{0};
    std::size_t min_credit = 0;
    std::chrono::milliseconds bulk_latency{0};  // 0: always `latency`
    std::chrono::milliseconds typing_hold{0};
    std::size_t typing_min_credit = 0;  // 0: `min_credit`
  };
  EventChannel(Wake wake, Pacing pacing);

  // Page subscriptions. Only events with at least one listener are delivered.
  std::uint64_t subscribe(const std::string& event);
  void unsubscribe(const std::string& event, std::uint64_t id);
  [[nodiscard]] bool wanted(std::string_view event);

  // Any thread. Returns at once when nobody listens or the channel is closed.
  void emit(std::string_view event, const nlohmann::ordered_json& payload, std::string_view lane = {});
  // Never waits: false when the event does not fit in its lane's credit now.
  [[nodiscard]] bool try_emit(std::string_view event, const nlohmann::ordered_json& payload,
                              std::string_view lane = {});

  // Owner: the next batch, from the next lane after the last one taken that
  // has events waiting, fewer than `max_in_flight` being delivered, and,
  // while one is, at least its share waiting. Nothing when no lane is ready;
  // the owner takes until then.
  [[nodiscard]] std::optional<Batch> take();
  // What the page says a batch cost it: the time spent on it alone, without
  // the time it waited behind the batch before it or for the round trip.
  struct PageTime {
    std::chrono::microseconds spent{};
  };

  // Owner: the page has taken a batch in (or can no longer take it); its credit
  // is returned. True when more events wait to be taken.
  bool delivered(const Batch& batch, std::optional<PageTime> page_time = std::nullopt);

  // Any thread: the user typed, so an echo may follow. Every lane's credit
  // shrinks to the short target at once (the page parses all lanes on one
  // thread, so another lane's backlog delays the echo too); output already
  // pending still goes first.
  void note_input();

  // Owner: a new page replaces the old one. Its subscriptions end and the
  // events queued for it are dropped; a batch being delivered still reports.
  void reset_page();
  // Owner: the window is gone. Everything pending is dropped, blocked emitters
  // return, and later emits do nothing.
  void close();

  // Queued and in flight, over all lanes.
  [[nodiscard]] std::size_t pending_bytes();
  // The lane's credit just now.
  [[nodiscard]] std::size_t credit(std::string_view lane = {});

  // Lanes with nothing pending are forgotten once there are more than this
  // (their credit starts afresh when they come back).
  static constexpr std::size_t kIdleLanesKept = 32;

 private:
  struct Lane {
    std::string queued;
    std::size_t queued_bytes = 0;
    std::size_t queued_count = 0;
    std::size_t in_flight_bytes = 0;
    std::size_t in_flight = 0;  // batches
    std::size_t credit = 0;
    std::chrono::steady_clock::time_point last_delivered{};
    // What the page took in over the lane's last few batches, and the time
    // it spent.
    double work_bytes = 0;
    double work_seconds = 0;
  };
  using Lanes = std::map<std::string, Lane, std::less<>>;

  enum class Wait { No, Yes };
  bool push(std::string_view event, const nlohmann::ordered_json& payload, std::string_view lane, Wait wait);
  Lane& lane_locked(std::string_view name);
  [[nodiscard]] static bool has_room(const Lane& lane, std::size_t bytes);
  // Whether the owner may take a batch of the lane now.
  [[nodiscard]] bool ready_locked(const Lane& lane) const;
  [[nodiscard]] bool any_ready_locked() const;
  void forget_idle_lanes_locked();

  void drop_queued_locked();

  void adapt_credit_locked(Lane& lane, const Batch& batch, std::optional<PageTime> page_time);
  void apply_target_locked(Lane& lane, std::chrono::steady_clock::time_point now) const;

  Wake wake_;
  const std::size_t max_credit_;
  const std::size_t min_credit_;
  const std::size_t max_in_flight_;
  const std::chrono::milliseconds latency_;
  const std::chrono::milliseconds bulk_latency_;
  const std::chrono::milliseconds typing_hold_;
  const std::size_t typing_min_credit_;
  const std::size_t initial_credit_;
  std::chrono::steady_clock::time_point typing_until_{};
  static constexpr double kRateDecay = 0.75;
  std::mutex mutex_;
  std::condition_variable room_;
  std::map<std::string, std::set<std::uint64_t>, std::less<>> listeners_;
  std::uint64_t next_listener_ = 1;
  Lanes lanes_;
  std::string last_taken_;  // the lane of the last batch taken
  bool woken_ = false;
  bool closed_ = false;
};

}  // namespace desk

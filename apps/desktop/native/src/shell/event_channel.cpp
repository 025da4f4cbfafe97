#include "shell/event_channel.h"

#include <algorithm>
#include <utility>

#include "shell/bridge_protocol.h"

namespace desk {

EventChannel::EventChannel(Wake wake, Pacing pacing)
    : wake_(std::move(wake)),
      max_credit_(pacing.credit),
      min_credit_(std::min(pacing.credit, pacing.min_credit == 0 ? pacing.credit / 8 : pacing.min_credit)),
      max_in_flight_(std::max<std::size_t>(1, pacing.max_in_flight)),
      latency_(pacing.latency),
      bulk_latency_(pacing.bulk_latency.count() > 0 ? pacing.bulk_latency : pacing.latency),
      typing_hold_(pacing.typing_hold),
      typing_min_credit_(pacing.typing_min_credit == 0 ? min_credit_
                                                        : std::min(min_credit_, pacing.typing_min_credit)),
      initial_credit_(pacing.latency.count() > 0 ? min_credit_ : pacing.credit) {}

std::uint64_t EventChannel::subscribe(const std::string& event) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_listener_++;
  listeners_[event].insert(id);
  return id;
}

void EventChannel::unsubscribe(const std::string& event, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  const auto it = listeners_.find(event);
  if (it == listeners_.end()) return;
  it->second.erase(id);
  if (it->second.empty()) listeners_.erase(it);
}

bool EventChannel::wanted(std::string_view event) {
  std::lock_guard lock(mutex_);
  return !closed_ && listeners_.contains(event);
}

void EventChannel::emit(std::string_view event, const nlohmann::ordered_json& payload, std::string_view lane) {
  push(event, payload, lane, Wait::Yes);
}

bool EventChannel::try_emit(std::string_view event, const nlohmann::ordered_json& payload,
                            std::string_view lane) {
  return push(event, payload, lane, Wait::No);
}

EventChannel::Lane& EventChannel::lane_locked(std::string_view name) {
  auto it = lanes_.find(name);
  if (it == lanes_.end()) {
    it = lanes_.emplace(std::string(name), Lane{}).first;
    it->second.credit = initial_credit_;
  }
  return it->second;
}

bool EventChannel::has_room(const Lane& lane, std::size_t bytes) {
  const std::size_t pending = lane.queued_bytes + lane.in_flight_bytes;
  // An event larger than the whole credit still goes, alone.
  return pending == 0 || pending + bytes <= lane.credit;
}

bool EventChannel::ready_locked(const Lane& lane) const {
  if (closed_ || lane.queued_count == 0 || lane.in_flight >= max_in_flight_) return false;
  // With a batch on its way, the next one waits until it carries its share of
  // the credit: a slot taken by a few bytes would leave the page without
  // work for a whole round trip once the batch before it is parsed.
  return lane.in_flight == 0 || lane.queued_bytes * max_in_flight_ >= lane.credit;
}

bool EventChannel::any_ready_locked() const {
  return std::ranges::any_of(lanes_, [this](const auto& entry) { return ready_locked(entry.second); });
}

void EventChannel::forget_idle_lanes_locked() {
  if (lanes_.size() <= kIdleLanesKept) return;
  // An emitter waiting on a lane has bytes pending in it, so no lane that
  // anyone waits on is idle; waiters look their lane up again when woken.
  std::erase_if(lanes_, [](const auto& entry) {
    return entry.second.queued_count == 0 && entry.second.in_flight == 0;
  });
}

bool EventChannel::push(std::string_view event, const nlohmann::ordered_json& payload, std::string_view lane_name,
                        Wait wait) {
  if (!wanted(event)) return true;
  // Encoded before taking the lock: a large payload must not hold up the others.
  std::string entry = event_entry(event, payload);
  bool wake = false;
  {
    std::unique_lock lock(mutex_);
    if (wait == Wait::Yes) {
      room_.wait(lock, [&] { return closed_ || has_room(lane_locked(lane_name), entry.size()); });
    } else if (!closed_ && !has_room(lane_locked(lane_name), entry.size())) {
      return false;
    }
    if (closed_ || !listeners_.contains(event)) return true;
    Lane& lane = lane_locked(lane_name);
    if (!lane.queued.empty()) lane.queued.push_back(',');
    lane.queued += entry;
    lane.queued_bytes += entry.size();
    ++lane.queued_count;
    if (!woken_ && ready_locked(lane)) {
      woken_ = true;
      wake = true;
    }
  }
  if (wake) wake_();
  return true;
}

std::optional<EventChannel::Batch> EventChannel::take() {
  std::lock_guard lock(mutex_);
  woken_ = false;
  if (lanes_.empty()) return std::nullopt;
  // The lanes in turn, starting after the last one taken, so a lane that is
  // always ready cannot keep another from the page.
  auto it = lanes_.upper_bound(last_taken_);
  for (std::size_t looked = 0; looked < lanes_.size(); ++looked, ++it) {
    if (it == lanes_.end()) it = lanes_.begin();
    Lane& lane = it->second;
    if (!ready_locked(lane)) continue;
    Batch batch{it->first, std::move(lane.queued), lane.queued_bytes, lane.queued_count};
    lane.queued.clear();
    lane.queued_bytes = 0;
    lane.queued_count = 0;
    batch.taken = std::chrono::steady_clock::now();
    ++lane.in_flight;
    lane.in_flight_bytes += batch.bytes;
    last_taken_ = it->first;
    return batch;
  }
  return std::nullopt;
}

bool EventChannel::delivered(const Batch& batch, std::optional<PageTime> page_time) {
  bool more = false;
  {
    std::lock_guard lock(mutex_);
    const auto it = lanes_.find(batch.lane);
    if (it != lanes_.end()) {
      Lane& lane = it->second;
      lane.in_flight_bytes -= std::min(lane.in_flight_bytes, batch.bytes);
      lane.in_flight -= std::min<std::size_t>(lane.in_flight, 1);
      if (latency_.count() > 0) adapt_credit_locked(lane, batch, page_time);
    }
    forget_idle_lanes_locked();
    more = any_ready_locked();
  }
  room_.notify_all();
  return more;
}

void EventChannel::reset_page() {
  {
    std::lock_guard lock(mutex_);
    listeners_.clear();
    drop_queued_locked();
  }
  room_.notify_all();
}

void EventChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    listeners_.clear();
    drop_queued_locked();
    for (auto& [name, lane] : lanes_) lane.in_flight_bytes = 0;
  }
  room_.notify_all();
}

void EventChannel::adapt_credit_locked(Lane& lane, const Batch& batch, std::optional<PageTime> page_time) {
  using Seconds = std::chrono::duration<double>;
  const auto now = std::chrono::steady_clock::now();
  // The page works on one batch after the other: without its own word, this
  // one's time starts when it was taken or when the one before it was done,
  // whichever came later. That also counts the round trip whenever the page
  // had run dry, so the page's own figure is preferred.
  const auto began = std::max(batch.taken, lane.last_delivered);
  lane.last_delivered = now;
  const double seconds = page_time ? Seconds(page_time->spent).count() : Seconds(now - began).count();
  // The page parses in slices and reports every batch finished within one
  // slice at its end: the first carries the slice's time, the others next
  // to none. So the rate is taken over the last few batches together.
  lane.work_bytes = lane.work_bytes * kRateDecay + static_cast<double>(batch.bytes);
  lane.work_seconds = lane.work_seconds * kRateDecay + std::max(0.0, seconds);
  apply_target_locked(lane, now);
}

void EventChannel::apply_target_locked(Lane& lane, std::chrono::steady_clock::time_point now) const {
  using Seconds = std::chrono::duration<double>;
  const bool typing = now < typing_until_;
  const std::size_t least = typing ? typing_min_credit_ : min_credit_;
  // The typing floor ends with the typing, whatever the evidence.
  lane.credit = std::max(lane.credit, least);
  // A few small batches say little about the page's rate. The bar is half the
  // lowest floor: a credit at that floor passes one event per round trip, and
  // those batches must still count, or the credit could never leave it.
  if (lane.work_seconds <= 0 || lane.work_bytes < static_cast<double>(typing_min_credit_) / 2) return;
  const double target =
      lane.work_bytes / lane.work_seconds * Seconds(typing ? latency_ : bulk_latency_).count();
  lane.credit = std::clamp(static_cast<std::size_t>(target), least, max_credit_);
}

void EventChannel::note_input() {
  if (latency_.count() <= 0 || typing_hold_.count() <= 0) return;
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  typing_until_ = now + typing_hold_;
  for (auto& [name, lane] : lanes_) apply_target_locked(lane, now);
}

std::size_t EventChannel::credit(std::string_view lane) {
  std::lock_guard lock(mutex_);
  const auto it = lanes_.find(lane);
  // A lane not yet made starts where a new one would.
  return it != lanes_.end() ? it->second.credit : initial_credit_;
}

std::size_t EventChannel::pending_bytes() {
  std::lock_guard lock(mutex_);
  std::size_t bytes = 0;
  for (const auto& [name, lane] : lanes_) bytes += lane.queued_bytes + lane.in_flight_bytes;
  return bytes;
}

void EventChannel::drop_queued_locked() {
  for (auto& [name, lane] : lanes_) {
    lane.queued.clear();
    lane.queued_bytes = 0;
    lane.queued_count = 0;
  }
}

}  // namespace desk

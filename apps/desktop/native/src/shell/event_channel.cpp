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
      credit_(pacing.latency.count() > 0 ? min_credit_ : pacing.credit) {}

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

void EventChannel::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  push(event, payload, Wait::Yes);
}

bool EventChannel::try_emit(std::string_view event, const nlohmann::ordered_json& payload) {
  return push(event, payload, Wait::No);
}

bool EventChannel::has_room_locked(std::size_t bytes) const {
  const std::size_t pending = queued_bytes_ + in_flight_bytes_;
  // An event larger than the whole credit still goes, alone.
  return pending == 0 || pending + bytes <= credit_;
}

bool EventChannel::ready_locked() const {
  if (closed_ || queued_count_ == 0 || in_flight_ >= max_in_flight_) return false;
  // With a batch on its way, the next one waits until it carries its share of
  // the credit: a slot taken by a few bytes would leave the page without
  // work for a whole round trip once the batch before it is parsed.
  return in_flight_ == 0 || queued_bytes_ * max_in_flight_ >= credit_;
}

bool EventChannel::push(std::string_view event, const nlohmann::ordered_json& payload, Wait wait) {
  if (!wanted(event)) return true;
  // Encoded before taking the lock: a large payload must not hold up the others.
  std::string entry = event_entry(event, payload);
  bool wake = false;
  {
    std::unique_lock lock(mutex_);
    if (wait == Wait::Yes) {
      room_.wait(lock, [&] { return closed_ || has_room_locked(entry.size()); });
    } else if (!closed_ && !has_room_locked(entry.size())) {
      return false;
    }
    if (closed_ || !listeners_.contains(event)) return true;
    if (!queued_.empty()) queued_.push_back(',');
    queued_ += entry;
    queued_bytes_ += entry.size();
    ++queued_count_;
    if (!woken_ && ready_locked()) {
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
  if (!ready_locked()) return std::nullopt;
  Batch batch{std::move(queued_), queued_bytes_, queued_count_};
  queued_.clear();
  queued_bytes_ = 0;
  queued_count_ = 0;
  batch.taken = std::chrono::steady_clock::now();
  ++in_flight_;
  in_flight_bytes_ += batch.bytes;
  return batch;
}

bool EventChannel::delivered(const Batch& batch, std::optional<PageTime> page_time) {
  bool more = false;
  {
    std::lock_guard lock(mutex_);
    in_flight_bytes_ -= std::min(in_flight_bytes_, batch.bytes);
    in_flight_ -= std::min<std::size_t>(in_flight_, 1);
    if (latency_.count() > 0) adapt_credit_locked(batch, page_time);
    more = ready_locked();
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
    in_flight_bytes_ = 0;
  }
  room_.notify_all();
}

void EventChannel::adapt_credit_locked(const Batch& batch, std::optional<PageTime> page_time) {
  using Seconds = std::chrono::duration<double>;
  const auto now = std::chrono::steady_clock::now();
  // The page works on one batch after the other: without its own word, this
  // one's time starts when it was taken or when the one before it was done,
  // whichever came later. That also counts the round trip whenever the page
  // had run dry, so the page's own figure is preferred.
  const auto began = std::max(batch.taken, last_delivered_);
  last_delivered_ = now;
  const double seconds = page_time ? Seconds(page_time->spent).count() : Seconds(now - began).count();
  // The page parses in slices and reports every batch finished within one
  // slice at its end: the first carries the slice's time, the others next
  // to none. So the rate is taken over the last few batches together.
  work_bytes_ = work_bytes_ * kRateDecay + static_cast<double>(batch.bytes);
  work_seconds_ = work_seconds_ * kRateDecay + std::max(0.0, seconds);
  apply_target_locked(now);
}

void EventChannel::apply_target_locked(std::chrono::steady_clock::time_point now) {
  using Seconds = std::chrono::duration<double>;
  const bool typing = now < typing_until_;
  const std::size_t least = typing ? typing_min_credit_ : min_credit_;
  // The typing floor ends with the typing, whatever the evidence.
  credit_ = std::max(credit_, least);
  // A few small batches say little about the page's rate. The bar is half the
  // lowest floor: a credit at that floor passes one event per round trip, and
  // those batches must still count, or the credit could never leave it.
  if (work_seconds_ <= 0 || work_bytes_ < static_cast<double>(typing_min_credit_) / 2) return;
  const double target =
      work_bytes_ / work_seconds_ * Seconds(typing ? latency_ : bulk_latency_).count();
  credit_ = std::clamp(static_cast<std::size_t>(target), least, max_credit_);
}

void EventChannel::note_input() {
  if (latency_.count() <= 0 || typing_hold_.count() <= 0) return;
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  typing_until_ = now + typing_hold_;
  apply_target_locked(now);
}

std::size_t EventChannel::credit() {
  std::lock_guard lock(mutex_);
  return credit_;
}

std::size_t EventChannel::pending_bytes() {
  std::lock_guard lock(mutex_);
  return queued_bytes_ + in_flight_bytes_;
}

void EventChannel::drop_queued_locked() {
  queued_.clear();
  queued_bytes_ = 0;
  queued_count_ = 0;
}

}  // namespace desk

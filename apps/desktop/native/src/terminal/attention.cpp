#include "terminal/attention.h"

#include <nlohmann/json.hpp>

#include "platform/utf8.h"

namespace desk {
namespace {

// The identity of a tab's notification: a newer one replaces it.
std::string notice_id(std::string_view tab) { return "terminal-" + std::string(tab); }

// The marks and overrides that reorder text (U+061C, U+200E, U+200F,
// U+202A to U+202E, U+2066 to U+2069): a program could make a notice read
// as something else than what it sent, a file name ending in "exe.txt" say.
bool is_bidi_control(std::string_view character) {
  if (character == "\xD8\x9C") return true;
  if (character.size() != 3 || character[0] != '\xE2') return false;
  const auto second = static_cast<unsigned char>(character[1]);
  const auto third = static_cast<unsigned char>(character[2]);
  if (second == 0x80) return third == 0x8E || third == 0x8F || (third >= 0xAA && third <= 0xAE);
  return second == 0x81 && third >= 0xA6 && third <= 0xA9;
}

}  // namespace

std::string_view attention_kind_name(AttentionKind kind) {
  switch (kind) {
    case AttentionKind::Bell:
      return "bell";
    case AttentionKind::Message:
      return "message";
    case AttentionKind::Ended:
      return "ended";
  }
  return "bell";
}

std::string notice_text(std::string_view text, std::size_t limit) {
  const std::string valid = lossy_utf8(text);
  std::string clean;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < valid.size() && characters < limit;) {
    const auto lead = static_cast<unsigned char>(valid[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const bool c0_or_del = lead < 0x20 || lead == 0x7F;
    // U+0080 to U+009F: C2 80 to C2 9F.
    const bool c1 = lead == 0xC2 && static_cast<unsigned char>(valid[i + 1]) < 0xA0;
    if (!c0_or_del && !c1 && !is_bidi_control(std::string_view(valid).substr(i, length))) {
      clean.append(valid, i, length);
      ++characters;
    }
    i += length;
  }
  return clean;
}

void TerminalAttention::show_tab(std::optional<std::string> tab) {
  std::lock_guard lock(mutex_);
  shown_ = std::move(tab);
  unmark_shown_locked();
}

void TerminalAttention::set_window_active(bool active) {
  std::lock_guard lock(mutex_);
  window_active_ = active;
  unmark_shown_locked();
}

// The page takes a tab's mark off when the user sees it: what asks next
// marks it again.
void TerminalAttention::unmark_shown_locked() {
  if (!window_active_ || !shown_) return;
  if (const auto it = marked_.find(*shown_); it != marked_.end()) marked_.erase(it);
}

bool TerminalAttention::looking_at(std::string_view tab) const {
  std::lock_guard lock(mutex_);
  return window_active_ && shown_ && *shown_ == tab;
}

std::optional<bool> TerminalAttention::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

void TerminalAttention::set_notifications(bool enabled) {
  std::lock_guard lock(mutex_);
  notifications_ = enabled;
}

void TerminalAttention::raise(AppHandle& app, std::string_view tab, const AttentionCall& call,
                              bool enabled, Clock::time_point now) {
  const std::string message =
      notice_text(call.kind == AttentionKind::Bell && call.message.empty() ? kBellText : call.message);
  bool notify = false;
  bool mark = false;
  {
    std::lock_guard lock(mutex_);
    if (window_active_ && shown_ && *shown_ == tab) return;
    // A program that rings on and on marks its tab once, not once a bell.
    mark = marked_.emplace(tab).second;
    if (enabled) {
      const auto last = last_notice_.find(tab);
      if (last == last_notice_.end() || now - last->second >= kNoticeInterval) {
        notify = true;
        if (last == last_notice_.end()) {
          last_notice_.emplace(std::string(tab), now);
        } else {
          last->second = now;
        }
      }
    }
  }
  if (!mark && !notify) return;
  nlohmann::ordered_json payload;
  payload["tab"] = tab;
  payload["kind"] = attention_kind_name(call.kind);
  payload["message"] = message;
  try {
    if (mark) app.emit_in_lane(tab, kTerminalAttentionEvent, payload);
    if (notify) {
      app.notify(DesktopNotice{notice_id(tab), notice_text(call.summary), message.empty() ? std::string(kBellText) : message,
                               std::string(tab)});
    }
  } catch (...) {
    // A lost notice costs the user a hint, never the session.
  }
}

void TerminalAttention::forget(std::string_view tab) {
  std::lock_guard lock(mutex_);
  if (const auto it = last_notice_.find(tab); it != last_notice_.end()) last_notice_.erase(it);
  if (const auto it = marked_.find(tab); it != marked_.end()) marked_.erase(it);
}

}  // namespace desk

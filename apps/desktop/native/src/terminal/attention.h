// Whether the user is looking at a tab, and what a tab that needs the user
// gets when they are not: a terminal-attention event, which the page marks
// the tab with (once: a marked tab gets no second one until it is shown),
// and a desktop notification, at most one per tab every few seconds and none
// when the user turned them off.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/app_handle.h"

namespace desk {

inline constexpr std::string_view kTerminalAttentionEvent = "terminal-attention";
// What the notification of a bare bell says.
inline constexpr std::string_view kBellText = "需要你的操作";
inline constexpr std::chrono::seconds kNoticeInterval{3};
// Characters of a message that a notification (and the event) carries.
inline constexpr std::size_t kNoticeTextLimit = 200;

enum class AttentionKind { Bell, Message, Ended };
[[nodiscard]] std::string_view attention_kind_name(AttentionKind kind);

// A program's text fit for a notification: no control characters (C0, DEL,
// C1) and no bidirectional marks or overrides, at most `limit` characters.
// The text is valid UTF-8.
[[nodiscard]] std::string notice_text(std::string_view text, std::size_t limit = kNoticeTextLimit);

// What a tab that needs the user says.
struct AttentionCall {
  AttentionKind kind = AttentionKind::Bell;
  std::string message;  // as the program gave it; cleaned here
  std::string summary;  // the tab's title, the notification's summary
};

class TerminalAttention {
 public:
  using Clock = std::chrono::steady_clock;

  // The page's terminal tab on screen; nothing while another view is shown.
  // A tab the user sees has its mark taken off.
  void show_tab(std::optional<std::string> tab);
  // Whether the desk's window has the keyboard (a desk without one: always).
  void set_window_active(bool active);
  [[nodiscard]] bool looking_at(std::string_view tab) const;

  // Whether notifications are sent; unknown until the setting is read.
  [[nodiscard]] std::optional<bool> notifications() const;
  void set_notifications(bool enabled);

  // Nothing while the user looks at the tab. Otherwise the event, unless the
  // tab is marked already, in the tab's own lane (behind the output that
  // asked for it, and holding up no other tab), and the notification when
  // they are on (`enabled`, the setting as read) and the tab had none within
  // kNoticeInterval.
  void raise(AppHandle& app, std::string_view tab, const AttentionCall& call, bool enabled,
             Clock::time_point now = Clock::now());
  // The tab has gone: its mark and its rate limit with it.
  void forget(std::string_view tab);

 private:
  void unmark_shown_locked();

  mutable std::mutex mutex_;
  std::optional<std::string> shown_;
  bool window_active_ = true;
  std::optional<bool> notifications_;
  std::map<std::string, Clock::time_point, std::less<>> last_notice_;
  // Tabs sent an event and not shown since.
  std::set<std::string, std::less<>> marked_;
};

}  // namespace desk

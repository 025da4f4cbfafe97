// What a session's output says beside its text (bell, notifications, title),
// and what a tab that needs the user gets: the event, and notifications at
// most every few seconds.
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "terminal/attention.h"
#include "terminal/output_signals.h"

namespace desk {
namespace {

using namespace std::chrono_literals;

struct SignalCase {
  std::string name;
  std::string text;
  std::vector<OutputSignal> expected;
  std::optional<std::string> title;
};

std::string describe(const std::vector<OutputSignal>& signals) {
  std::string text;
  for (const auto& signal : signals) {
    text += std::string(attention_kind_name(signal.kind)) + ":" + signal.message + " ";
  }
  return text;
}

TEST(OutputSignals, FindsBellsNotificationsAndTitlesWholeOrInPieces) {
  const OutputSignal bell{AttentionKind::Bell, ""};
  const auto message = [](std::string text) { return OutputSignal{AttentionKind::Message, std::move(text)}; };
  const std::vector<SignalCase> cases = {
      {"a bell", "done\a", {bell}, {}},
      {"bells of one piece ring once", "\a\a\a", {bell}, {}},
      {"OSC 9 ended by BEL", "\x1b]9;构建完成\a", {message("构建完成")}, {}},
      {"OSC 9 ended by ST", "\x1b]9;需要批准\x1b\\", {message("需要批准")}, {}},
      {"OSC 9;4 is progress", "\x1b]9;4;1;50\a\x1b]9;4;0\a", {}, {}},
      {"OSC 9;9 is a working directory", "\x1b]9;9;/home/u\a", {}, {}},
      {"OSC 777 notify", "\x1b]777;notify;torvin;轮到你了\a", {message("torvin：轮到你了")}, {}},
      {"OSC 777 other", "\x1b]777;precmd\a", {}, {}},
      {"OSC 99 in one part", "\x1b]99;;你好\x1b\\", {message("你好")}, {}},
      {"OSC 99 title then body", "\x1b]99;i=1:d=0;标题\x1b\\\x1b]99;i=1:p=body;正文\x1b\\",
       {message("标题：正文")}, {}},
      {"OSC 99 base64", "\x1b]99;e=1;aGVsbG8=\x1b\\", {message("hello")}, {}},
      {"OSC 99 query", "\x1b]99;p=?;\x1b\\", {}, {}},
      {"OSC 0 and 2 set the title", "\x1b]0;first\a\x1b]2;second\x1b\\", {}, "second"},
      {"OSC 1 is the icon's name", "\x1b]1;icon\a", {}, {}},
      {"BEL ends a DCS string without ringing", "\x1bP1$r\a", {}, {}},
      {"an APC string rings nothing", "\x1b_abc\a\x1b\\ \a", {bell}, {}},
      {"8-bit OSC and ST", "\xC2\x9D" "9;八位\xC2\x9C", {message("八位")}, {}},
      {"CAN abandons a string", "\x1b]9;gone\x18\a", {bell}, {}},
      {"an escape inside a string starts anew", "\x1b]2;t\x1b[m\a", {bell}, {}},
      {"CSI parameters pass", "\x1b[31mred\x1b[0m", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutputSignals whole;
    const auto found = whole.scan(c.text);
    EXPECT_EQ(describe(found), describe(c.expected));
    EXPECT_EQ(whole.title(), c.title);
    // The same text a byte at a time: every sequence cut at every place.
    OutputSignals bytes;
    std::vector<OutputSignal> pieces;
    for (const char ch : c.text) {
      for (auto& signal : bytes.scan(std::string_view(&ch, 1))) {
        // A bell per piece: bells in separate pieces count each.
        if (signal.kind != AttentionKind::Bell || pieces.empty() || pieces.back().kind != AttentionKind::Bell) {
          pieces.push_back(std::move(signal));
        }
      }
    }
    EXPECT_EQ(describe(pieces), describe(c.expected));
    EXPECT_EQ(bytes.title(), c.title);
  }
}

TEST(OutputSignals, AnEndlessStringKeepsBoundedStateAndTheStreamGoesOn) {
  OutputSignals signals;
  const std::string endless(1 << 20, 'x');
  EXPECT_TRUE(signals.scan("\x1b]2;" + endless).empty());
  EXPECT_TRUE(signals.scan(endless).empty());
  EXPECT_TRUE(signals.scan("\a").empty());
  ASSERT_TRUE(signals.title().has_value());
  EXPECT_EQ(signals.title()->size(), kSignalStringLimit - 2);  // "2;" counts
  EXPECT_EQ(signals.scan("\a").size(), 1u);

  // A title cut at the limit ends on a whole character.
  std::string wide;
  while (wide.size() < 2 * kSignalStringLimit) wide += "字";
  (void)signals.scan("\x1b]0;" + wide + "\a");
  ASSERT_TRUE(signals.title().has_value());
  EXPECT_EQ(signals.title()->size() % 3, 0u);
  EXPECT_GT(signals.title()->size(), kSignalStringLimit - 6);
}

// Records events, each with its lane, and notifications.
class NoticeApp final : public AppHandle {
 public:
  std::optional<std::filesystem::path> resource_dir() const override { return std::nullopt; }
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    emit_in_lane("", event, payload);
  }
  void emit_in_lane(std::string_view lane, std::string_view event, const nlohmann::ordered_json& payload) override {
    events.emplace_back(std::string(event), payload);
    lanes.emplace_back(lane);
  }
  void notify(const DesktopNotice& notice) override { notices.push_back(notice); }

  std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
  std::vector<std::string> lanes;
  std::vector<DesktopNotice> notices;
};

TEST(TerminalAttention, TheShownTabAsksNothingAMarkedTabIsMarkedOnceAndNoticesComeEveryThreeSeconds) {
  TerminalAttention attention;
  NoticeApp app;
  const auto t0 = TerminalAttention::Clock::now();
  const AttentionCall bell{AttentionKind::Bell, "", "torvin · repo"};
  attention.show_tab("a");

  attention.raise(app, "a", bell, true, t0);
  EXPECT_TRUE(app.events.empty());

  attention.raise(app, "b", bell, true, t0);
  attention.raise(app, "b", {AttentionKind::Message, "again", "t"}, true, t0 + 2900ms);
  attention.raise(app, "c", bell, true, t0 + 1s);
  attention.raise(app, "b", {AttentionKind::Ended, "已结束（退出码 0）", "t"}, true, t0 + 3s);
  // "b" was marked already: its later calls only notify, as often as allowed.
  ASSERT_EQ(app.events.size(), 2u);
  EXPECT_EQ(app.events[0].first, "terminal-attention");
  EXPECT_EQ(app.events[0].second.dump(),
            R"({"tab":"b","kind":"bell","message":"需要你的操作"})");
  EXPECT_EQ(app.events[1].second["tab"], "c");
  EXPECT_EQ(app.lanes, (std::vector<std::string>{"b", "c"}));
  ASSERT_EQ(app.notices.size(), 3u);
  EXPECT_EQ(app.notices[0].summary, "torvin · repo");
  EXPECT_EQ(app.notices[0].body, "需要你的操作");
  EXPECT_EQ(app.notices[0].tab, "b");
  EXPECT_EQ(app.notices[1].tab, "c");
  EXPECT_EQ(app.notices[2].body, "已结束（退出码 0）");
  EXPECT_EQ(app.notices[0].id, app.notices[2].id);
  EXPECT_NE(app.notices[0].id, app.notices[1].id);

  // Shown, "b" loses its mark: the next call marks it again.
  attention.show_tab("b");
  attention.show_tab("a");
  attention.raise(app, "b", {AttentionKind::Message, "later", "t"}, true, t0 + 4s);
  ASSERT_EQ(app.events.size(), 3u);
  EXPECT_EQ(app.events[2].second["message"], "later");
  EXPECT_EQ(app.notices.size(), 3u);

  // Another view, or the window without the keyboard: the shown tab asks too.
  attention.show_tab(std::nullopt);
  attention.raise(app, "a", bell, true, t0);
  attention.show_tab("a");
  attention.set_window_active(false);
  attention.raise(app, "a", bell, true, t0 + 10s);
  EXPECT_EQ(app.events.size(), 5u);
  EXPECT_EQ(app.notices.size(), 5u);
  // Not seen while the window was in the back: still marked.
  attention.raise(app, "a", bell, true, t0 + 20s);
  EXPECT_EQ(app.events.size(), 5u);
  attention.set_window_active(true);
  attention.set_window_active(false);
  attention.raise(app, "a", bell, true, t0 + 30s);
  EXPECT_EQ(app.events.size(), 6u);

  // Turned off: the mark still comes, the notification does not.
  const std::size_t notices = app.notices.size();
  attention.raise(app, "d", bell, false, t0);
  EXPECT_EQ(app.events.size(), 7u);
  EXPECT_EQ(app.notices.size(), notices);
}

TEST(TerminalAttention, NoticeTextHasNoControlsAndAtMostTwoHundredCharacters) {
  EXPECT_EQ(notice_text("a\tb\x1b[31mc\x7f\xC2\x85" "d\xFF"), "ab[31mcd\xEF\xBF\xBD");
  // Bidirectional marks and overrides (U+202E, U+2066, U+200F, U+061C) go;
  // the characters beside them stay.
  EXPECT_EQ(notice_text("\xE2\x80\xAE" "txt.exe\xE2\x81\xA6" "a\xE2\x80\x8F\xD8\x9C\xE2\x80\x94"),
            "txt.exea\xE2\x80\x94");
  const std::string long_text = [] {
    std::string text;
    for (int i = 0; i < 300; ++i) text += "字";
    return text;
  }();
  EXPECT_EQ(notice_text(long_text).size(), 200u * 3);
}

}  // namespace
}  // namespace desk

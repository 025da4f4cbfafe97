// What a program's output says beside its text: a bell, a notification
// (OSC 9, OSC 777;notify, OSC 99) and a title (OSC 0 and 2). The scanner
// reads a stream piece by piece, a sequence cut between two pieces included,
// with bounded state: an overlong string keeps only its first
// kSignalStringLimit bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/attention.h"

namespace desk {

inline constexpr std::size_t kSignalStringLimit = 4096;

struct OutputSignal {
  AttentionKind kind = AttentionKind::Bell;  // Bell or Message
  std::string message;                       // empty for a bell
};

class OutputSignals {
 public:
  // One piece of the stream, valid UTF-8 as the pump decodes it (whole
  // characters). A piece gives at most one bell, however many it rings.
  [[nodiscard]] std::vector<OutputSignal> scan(std::string_view piece);
  // The title the program set last, if it set one.
  [[nodiscard]] const std::optional<std::string>& title() const { return title_; }

 private:
  enum class State { Ground, Escape, Osc, OscEscape, String, StringEscape };
  void step(char c, std::vector<OutputSignal>& found);
  void begin(State string_state);
  void dispatch_osc(std::vector<OutputSignal>& found);
  void kitty_notification(std::string_view metadata, std::string_view payload,
                          std::vector<OutputSignal>& found);

  State state_ = State::Ground;
  // The first byte of a two-byte character (C2), when it may start an 8-bit
  // control (U+0080 to U+009F).
  bool after_c2_ = false;
  std::string osc_;
  bool rang_ = false;
  std::optional<std::string> title_;
  // A notification that OSC 99 sends in several parts, until its last part.
  std::string kitty_title_;
  std::string kitty_body_;
};

}  // namespace desk

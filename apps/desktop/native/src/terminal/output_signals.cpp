#include "terminal/output_signals.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace desk {
namespace {

constexpr char kEsc = '\x1b';
constexpr char kBel = '\a';
constexpr char kCan = '\x18';
constexpr char kSub = '\x1a';
// The second bytes of 8-bit controls written as UTF-8 (C2 xx).
constexpr unsigned char kC1Dcs = 0x90, kC1Sos = 0x98, kC1St = 0x9C, kC1Osc = 0x9D, kC1Pm = 0x9E,
                        kC1Apc = 0x9F;
// Notifications a piece may give; a program that sends more in one read is
// heard once per read.
constexpr std::size_t kMessagesPerPiece = 4;

bool all_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// A string cut at the limit may end inside a character; that piece is
// dropped, so a long title ends on a whole character.
void drop_cut_character(std::string& text) {
  std::size_t start = text.size();
  while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) --start;
  if (start == 0) return;
  const auto lead = static_cast<unsigned char>(text[start - 1]);
  if (lead < 0xC0) return;
  const std::size_t length = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (text.size() - (start - 1) < length) text.resize(start - 1);
}

void append_bounded(std::string& to, std::string_view text) {
  const std::size_t room = kSignalStringLimit - std::min(kSignalStringLimit, to.size());
  to.append(text.substr(0, room));
  if (text.size() > room) drop_cut_character(to);
}

std::string joined(std::string_view title, std::string_view body) {
  if (title.empty()) return std::string(body);
  if (body.empty()) return std::string(title);
  return std::string(title) + "：" + std::string(body);
}

std::string base64_decoded(std::string_view text) {
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    int value = -1;
    if (c >= 'A' && c <= 'Z') value = c - 'A';
    else if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
    else if (c >= '0' && c <= '9') value = c - '0' + 52;
    else if (c == '+') value = 62;
    else if (c == '/') value = 63;
    if (value < 0) continue;  // padding, line breaks
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

}  // namespace

std::vector<OutputSignal> OutputSignals::scan(std::string_view piece) {
  std::vector<OutputSignal> found;
  rang_ = false;
  for (const char c : piece) step(c, found);
  return found;
}

void OutputSignals::begin(State string_state) {
  state_ = string_state;
  osc_.clear();
}

void OutputSignals::step(char c, std::vector<OutputSignal>& found) {
  const auto byte = static_cast<unsigned char>(c);
  if (after_c2_) {
    after_c2_ = false;
    const bool ends_string = byte == kC1St;
    switch (state_) {
      case State::Ground:
        if (byte == kC1Osc) return begin(State::Osc);
        if (byte == kC1Dcs || byte == kC1Sos || byte == kC1Pm || byte == kC1Apc) {
          return begin(State::String);
        }
        break;
      case State::Osc:
        if (ends_string) {
          dispatch_osc(found);
          state_ = State::Ground;
          return;
        }
        append_bounded(osc_, "\xC2");
        break;
      case State::String:
        if (ends_string) {
          state_ = State::Ground;
          return;
        }
        break;
      default:
        break;
    }
  }
  if (c == kCan || c == kSub) {
    state_ = State::Ground;
    return;
  }
  switch (state_) {
    case State::Ground:
      if (c == kEsc) {
        state_ = State::Escape;
      } else if (c == kBel) {
        if (!rang_) found.push_back({AttentionKind::Bell, {}});
        rang_ = true;
      } else if (byte == 0xC2) {
        after_c2_ = true;
      }
      return;
    case State::Escape:
      if (c == ']') return begin(State::Osc);
      if (c == 'P' || c == 'X' || c == '^' || c == '_') return begin(State::String);
      if (c == kEsc) return;
      state_ = State::Ground;
      // A control in the middle of an escape still acts (a bell rings).
      if (c == kBel) step(c, found);
      return;
    case State::Osc:
      if (c == kBel) {
        dispatch_osc(found);
        state_ = State::Ground;
      } else if (c == kEsc) {
        state_ = State::OscEscape;
      } else if (byte == 0xC2) {
        after_c2_ = true;
      } else if (osc_.size() < kSignalStringLimit) {
        osc_.push_back(c);
      }
      return;
    case State::OscEscape:
      if (c == '\\') {
        dispatch_osc(found);
        state_ = State::Ground;
        return;
      }
      // Any other escape abandons the string and begins anew.
      state_ = State::Escape;
      return step(c, found);
    case State::String:
      // BEL ends these strings too, as the terminal widget reads them; it
      // rings nothing.
      if (c == kBel) {
        state_ = State::Ground;
      } else if (c == kEsc) {
        state_ = State::StringEscape;
      } else if (byte == 0xC2) {
        after_c2_ = true;
      }
      return;
    case State::StringEscape:
      if (c == '\\') {
        state_ = State::Ground;
        return;
      }
      state_ = State::Escape;
      return step(c, found);
  }
}

void OutputSignals::dispatch_osc(std::vector<OutputSignal>& found) {
  if (osc_.size() >= kSignalStringLimit) drop_cut_character(osc_);
  const std::string_view text = osc_;
  const auto semicolon = text.find(';');
  const std::string_view command = text.substr(0, semicolon);
  const std::string_view rest = semicolon == std::string_view::npos ? "" : text.substr(semicolon + 1);
  const auto message = [&](std::string text) {
    if (found.size() < kMessagesPerPiece) found.push_back({AttentionKind::Message, std::move(text)});
  };
  if (command == "0" || command == "2") {
    title_ = std::string(rest);
  } else if (command == "9") {
    // OSC 9 carries a notification's text, unless it is one of the numbered
    // commands that share its number: 9;4 is progress, 9;9 a shell's
    // working directory at every prompt, and so on.
    const std::string_view first = rest.substr(0, rest.find(';'));
    if (!all_digits(first) && !rest.empty()) message(std::string(rest));
  } else if (command == "777") {
    // notify;title;body
    if (rest.starts_with("notify;")) {
      const std::string_view fields = rest.substr(7);
      const auto split = fields.find(';');
      const std::string_view title = fields.substr(0, split);
      const std::string_view body = split == std::string_view::npos ? "" : fields.substr(split + 1);
      message(joined(title, body));
    }
  } else if (command == "99") {
    const auto split = rest.find(';');
    if (split != std::string_view::npos) {
      kitty_notification(rest.substr(0, split), rest.substr(split + 1), found);
    }
  }
  osc_.clear();
}

// OSC 99 ; key=value:key=value ; payload. The payload is the title (p=title,
// the default) or the body (p=body), base64 with e=1; d=0 says more parts
// follow. Other kinds of payload (buttons, icons, queries) are no message.
void OutputSignals::kitty_notification(std::string_view metadata, std::string_view payload,
                                       std::vector<OutputSignal>& found) {
  bool done = true;
  bool encoded = false;
  std::string_view part = "title";
  while (!metadata.empty()) {
    const auto colon = metadata.find(':');
    const std::string_view pair = metadata.substr(0, colon);
    metadata = colon == std::string_view::npos ? "" : metadata.substr(colon + 1);
    const auto equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = pair.substr(0, equals);
    const std::string_view value = pair.substr(equals + 1);
    if (key == "d") done = value != "0";
    if (key == "e") encoded = value == "1";
    if (key == "p") part = value;
  }
  if (part == "title" || part == "body") {
    const std::string text = encoded ? base64_decoded(payload) : std::string(payload);
    append_bounded(part == "title" ? kitty_title_ : kitty_body_, text);
  }
  if (!done) return;
  std::string text = joined(kitty_title_, kitty_body_);
  kitty_title_.clear();
  kitty_body_.clear();
  if (!text.empty() && found.size() < kMessagesPerPiece) {
    found.push_back({AttentionKind::Message, std::move(text)});
  }
}

}  // namespace desk

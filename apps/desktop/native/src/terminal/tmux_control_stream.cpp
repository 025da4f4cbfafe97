/*
 * Turns the bytes of a tmux control stream into events, and handles small pieces of tmux text on
 * the side. feed() joins reads into whole lines and passes each to line(), which hands finished
 * events to the sink. The two share the open block: while guard_ is set, lines collect in reply_
 * until the matching guard closes it; otherwise they are read as notices. This state outlives a
 * call, so one object must get the bytes of one stream, in order.
 */
#include "terminal/tmux_control_stream.h"

#include <charconv>
#include <utility>

namespace desk {
namespace {

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// The number after a fixed prefix and a "%" ("%output %12 ..." -> 12), and
// the rest of the line after the one space that follows it.
std::optional<std::pair<int, std::string_view>> pane_and_rest(std::string_view text) {
  if (text.empty() || text.front() != '%') return std::nullopt;
  text.remove_prefix(1);
  int pane = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pane);
  // from_chars accepts a minus sign for an int, so "%-3" parses and has to be refused by its
  // value.
  if (error != std::errc{} || pane < 0) return std::nullopt;
  std::string_view rest(end, text.data() + text.size() - end);
  // A bare "%12" is complete: `%pause %12` carries nothing after the pane.
  if (rest.empty()) return std::pair{pane, rest};
  if (rest.front() != ' ') return std::nullopt;
  rest.remove_prefix(1);
  return std::pair{pane, rest};
}

// The words are views into `text` and live no longer than it does. Two spaces in a row give an
// empty word, which keeps a malformed guard from passing the four-field checks in line().
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto space = text.find(' ');
    out.push_back(text.substr(0, space));
    if (space == std::string_view::npos) break;
    text.remove_prefix(space + 1);
  }
  return out;
}

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits: "12a", an empty field and a value past 64 bits all give
  // nothing.
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string decode_tmux_output(std::string_view escaped) {
  std::string out;
  out.reserve(escaped.size());
  for (std::size_t at = 0; at < escaped.size(); ++at) {
    const char c = escaped[at];
    // The length test comes first, so the three reads after it stay inside the text even when a
    // backslash is near the end.
    if (c == '\\' && escaped.size() - at > 3 && is_octal(escaped[at + 1]) &&
        is_octal(escaped[at + 2]) && is_octal(escaped[at + 3])) {
      const int value =
          (escaped[at + 1] - '0') * 64 + (escaped[at + 2] - '0') * 8 + (escaped[at + 3] - '0');
      // "\033" gives 0*64 + 3*8 + 3 = 27, one byte. "\777" would be 511, which no byte holds, so
      // its backslash is copied and the digits follow as plain text.
      if (value <= 0xff) {
        out.push_back(static_cast<char>(value));
        at += 3;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

void TmuxControlStream::feed(std::string_view bytes, const Sink& sink) {
  while (!bytes.empty()) {
    const auto newline = bytes.find('\n');
    const auto piece = bytes.substr(0, newline);
    if (!pending_too_long_) {
      if (pending_.size() + piece.size() > kMaxLine) {
        pending_too_long_ = true;
        pending_.clear();
        pending_.shrink_to_fit();
      } else {
        pending_.append(piece);
      }
    }
    // The unfinished tail is already in pending_, or its line is marked too long; the next call
    // goes on from there.
    if (newline == std::string_view::npos) return;
    bytes.remove_prefix(newline + 1);
    if (pending_too_long_) {
      // Too long to be anything the desk asked for: dropped, and the block
      // it belongs to says so.
      if (guard_) reply_.truncated = true;
      pending_too_long_ = false;
      continue;
    }
    std::string text = std::move(pending_);
    // A moved-from string has no promised content, so it is cleared before the next line is
    // gathered in it.
    pending_.clear();
    line(text, sink);
  }
}

void TmuxControlStream::line(std::string_view text, const Sink& sink) {
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);

  if (guard_) {
    // Inside a block only its own closing guard ends it: the same time,
    // number and flags. Any other line, "%" or not, is the command's output.
    if (text.starts_with("%end ") || text.starts_with("%error ")) {
      const auto fields = words(text);
      // Time and flags are compared as text, the number by value. Output that merely looks like a
      // guard, such as "%end 1 2 3" printed by the command, fails this and is kept as a line.
      if (fields.size() == 4 && fields[1] == guard_->time &&
          number(fields[2]) == guard_->number && fields[3] == guard_->flags) {
        reply_.ok = text.starts_with("%end ");
        // The reply is moved out and the block closed before the sink runs, so the parser is
        // already back outside the block when the event is delivered.
        TmuxReply reply = std::move(reply_);
        reply_ = TmuxReply{};
        guard_.reset();
        sink(std::move(reply));
        return;
      }
    }
    // A line that does not fit is not counted, so a shorter one after it may still be kept.
    if (reply_bytes_ + text.size() > kMaxReply) {
      reply_.truncated = true;
      return;
    }
    reply_bytes_ += text.size();
    reply_.lines.emplace_back(text);
    return;
  }

  if (text.starts_with("%begin ")) {
    const auto fields = words(text);
    const auto count = fields.size() == 4 ? number(fields[2]) : std::nullopt;
    if (count) {
      guard_ = BlockGuard{std::string(fields[1]), *count, std::string(fields[3])};
      reply_ = TmuxReply{};
      reply_.number = *count;
      reply_bytes_ = 0;
    }
    return;
  }
  if (text.starts_with("%output ")) {
    // Data that does not parse as a pane falls through to the last test and is reported as a plain
    // notice, not lost.
    if (const auto parts = pane_and_rest(text.substr(8))) {
      sink(TmuxPaneOutput{parts->first, decode_tmux_output(parts->second)});
      return;
    }
  } else if (text.starts_with("%extended-output ")) {
    // `%extended-output %N <age> ... : <data>`: the fields before the colon
    // may grow in later versions, so the data starts after the first " : ".
    if (const auto parts = pane_and_rest(text.substr(17))) {
      const auto colon = parts->second.find(" : ");
      if (colon != std::string_view::npos) {
        sink(TmuxPaneOutput{parts->first, decode_tmux_output(parts->second.substr(colon + 3))});
        return;
      }
    }
  } else if (text.starts_with("%pause ") || text.starts_with("%continue ")) {
    const bool paused = text.starts_with("%pause ");
    if (const auto parts = pane_and_rest(text.substr(paused ? 7 : 10))) {
      sink(TmuxPaneFlow{parts->first, paused});
      return;
    }
  } else if (text == "%exit" || text.starts_with("%exit ")) {
    // "%exit " is six characters, so a reason exists only beyond that; a bare "%exit" gives an
    // empty one.
    sink(TmuxExit{std::string(text.size() > 6 ? text.substr(6) : std::string_view{})});
    return;
  }
  if (text.starts_with("%")) sink(TmuxNotice{std::string(text)});
  // A line outside a block that is no notice is nothing tmux sends; it is
  // dropped rather than taken for anything.
}

std::string tmux_argument(std::string_view text) {
  std::string out(text);
  // Only the last character matters: "a;b" stays as it is, "ls;" becomes "ls\;".
  if (!out.empty() && out.back() == ';') out.insert(out.size() - 1, 1, '\\');
  return out;
}

std::string tmux_format_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    out.push_back(c);
    if (c == '#') out.push_back('#');
  }
  return out;
}

std::optional<TmuxVersion> parse_tmux_version(std::string_view output) {
  while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.remove_suffix(1);
  if (!output.starts_with("tmux ")) return std::nullopt;
  std::string_view text = output.substr(5);
  TmuxVersion version;
  // Stored before "next-" is cut off, because TmuxServer::open compares this text with the version
  // the server reports.
  version.text = std::string(text);
  if (text == "master") {
    version.major = 999;
    return version;
  }
  if (text.starts_with("next-")) text.remove_prefix(5);
  const char* end = text.data() + text.size();
  auto [after_major, major_error] = std::from_chars(text.data(), end, version.major);
  // The end test guards the read of the dot, so "tmux 3" is refused. Parsing the minor stops at
  // the first non-digit: "3.3a" gives 3 and 3, "3.2-rc2" gives 3 and 2.
  if (major_error != std::errc{} || after_major == end || *after_major != '.') return std::nullopt;
  auto [after_minor, minor_error] = std::from_chars(after_major + 1, end, version.minor);
  if (minor_error != std::errc{}) return std::nullopt;
  return version;
}

}  // namespace desk

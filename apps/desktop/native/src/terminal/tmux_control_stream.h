// The text a tmux control-mode client reads (`tmux -C`), taken apart into
// events: a pane's output as the raw bytes its program wrote, the reply
// block of each command, flow-control and exit notices. Also the small
// pieces of tmux's own syntax the desk writes: argument and format escapes,
// and the version tmux prints.
//
// The stream is lines ended by "\n". A pane's output comes as
// `%output %<pane> <data>` (or `%extended-output %<pane> <age> : <data>`
// once a pause-after limit is set), where every byte below 0x20 and the
// backslash are written as a backslash and three octal digits, so a line
// never holds a raw newline of the program's. Each command sent gets one
// block: `%begin <time> <number> <flags>`, its output lines, then `%end` or
// `%error` with the same three fields. tmux never puts a notification inside
// a block.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace desk {

// A pane's output: the bytes exactly as its program wrote them.
struct TmuxPaneOutput {
  int pane = -1;  // the number of tmux's pane id `%N`
  std::string bytes;
};

// The block that answers one command, in the order commands were sent.
struct TmuxReply {
  std::uint64_t number = 0;  // tmux's own count of commands
  bool ok = true;            // %end (true) or %error (false)
  std::vector<std::string> lines;
  bool truncated = false;    // lines past the bound were left out
};

// `%pause %N` (tmux stopped sending a pane that fell too far behind) and
// `%continue %N` (it sends it again).
struct TmuxPaneFlow {
  int pane = -1;
  bool paused = false;
};

// `%exit [reason]`: the client is detached and its process ends.
struct TmuxExit {
  std::string reason;
};

// Every other notice, whole and unparsed (`%window-close @3`,
// `%pane-mode-changed %2`, `%session-changed $1 name`, ...).
struct TmuxNotice {
  std::string line;
};

using TmuxEvent = std::variant<TmuxPaneOutput, TmuxReply, TmuxPaneFlow, TmuxExit, TmuxNotice>;

// Undoes the octal escapes of an output line's data. A backslash that does
// not start three octal digits of a byte value is kept as it stands.
[[nodiscard]] std::string decode_tmux_output(std::string_view escaped);

// Cuts the control stream into events, however its bytes are cut into reads.
// Memory is bounded: a line longer than kMaxLine is dropped (its block is
// marked truncated), and a block keeps at most kMaxReply bytes of lines.
class TmuxControlStream {
 public:
  static constexpr std::size_t kMaxLine = std::size_t{1} << 20;
  static constexpr std::size_t kMaxReply = std::size_t{16} << 20;

  using Sink = std::function<void(TmuxEvent&&)>;

  // Every event the bytes complete, in stream order.
  void feed(std::string_view bytes, const Sink& sink);

 private:
  void line(std::string_view text, const Sink& sink);

  std::string pending_;          // the start of a line not yet ended
  bool pending_too_long_ = false;
  // The block being read, from its %begin: the guard's three fields, which
  // its end must repeat, and the lines so far.
  struct BlockGuard {
    std::string time;
    std::uint64_t number = 0;
    std::string flags;
  };
  std::optional<BlockGuard> guard_;
  TmuxReply reply_;
  std::size_t reply_bytes_ = 0;
};

// One argument of a tmux command given as a program argument (not through
// the control stream): tmux takes an argument ending in ";" as the end of a
// command, so that ";" is escaped.
[[nodiscard]] std::string tmux_argument(std::string_view text);

// Text for an option that tmux expands as a format (`-c` of new-session):
// "#" is doubled, so `#{...}` and `#(...)` stay plain text.
[[nodiscard]] std::string tmux_format_literal(std::string_view text);

struct TmuxVersion {
  int major = 0;
  int minor = 0;
  std::string text;  // as tmux prints it, "3.3a"
  [[nodiscard]] bool at_least(int want_major, int want_minor) const {
    return major > want_major || (major == want_major && minor >= want_minor);
  }
};

// The version in `tmux -V` output ("tmux 3.3a", "tmux next-3.4",
// "tmux 3.2-rc2", "tmux master"), or nothing when it names none. A build
// from the development branch counts as newer than every release.
[[nodiscard]] std::optional<TmuxVersion> parse_tmux_version(std::string_view output);

namespace tmux_detail {
inline std::string piece(std::string_view text) { return std::string(text); }
inline std::string piece(const std::string& text) { return text; }
inline std::string piece(const char* text) { return text; }
template <std::integral T>
std::string piece(T value) { return std::to_string(value); }
}  // namespace tmux_detail

// `pattern` with each "{}" replaced by the next argument in turn (texts and
// integers): the tmux modules' one way of putting values into text.
template <typename... Args>
[[nodiscard]] std::string fill_in(std::string_view pattern, const Args&... args) {
  const std::string values[] = {tmux_detail::piece(args)..., std::string()};
  std::string out;
  std::size_t next = 0;
  for (std::size_t at = 0; at < pattern.size(); ++at) {
    if (pattern.compare(at, 2, "{}") == 0 && next < sizeof...(Args)) {
      out += values[next++];
      ++at;
    } else {
      out += pattern[at];
    }
  }
  return out;
}

}  // namespace desk

// The control stream's reader, on streams written the way tmux writes them.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "terminal/tmux_control_stream.h"

namespace desk {
namespace {

// What tmux does to a pane's bytes on an output line.
std::string escape_like_tmux(std::string_view bytes) {
  std::string out;
  // The loop variable is unsigned on purpose: where char is signed, bytes from 0x80 up would be
  // negative, compare below 0x20 and be escaped too.
  for (const unsigned char c : bytes) {
    // A newline becomes \012 here, so an escaped payload can't end its own line. 0x7f and
    // everything above it pass through raw.
    if (c < 0x20 || c == '\\') {
      // A backslash, three octal digits and the closing NUL fill the five bytes exactly. The
      // largest value that gets here is the backslash itself, \134.
      char code[5];
      std::snprintf(code, sizeof code, "\\%03o", c);
      out += code;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// One reader lives through all the feeds, so a line, escape or block cut by a piece's end is
// finished by the next one. The piece size must not be zero, or the loop never advances.
std::vector<TmuxEvent> read_in_pieces(std::string_view stream, std::size_t piece) {
  TmuxControlStream reader;
  std::vector<TmuxEvent> events;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    // substr shortens the last piece to what is left of the stream.
    reader.feed(stream.substr(at, piece), [&](TmuxEvent&& e) { events.push_back(std::move(e)); });
  }
  return events;
}

// Size 1 cuts inside every escape and guard line; 100000 is longer than the streams it is used on,
// so they arrive in a single feed.
constexpr std::size_t kPieces[] = {1, 2, 3, 5, 64, 100000};

TEST(TmuxControlStream, EveryByteValueComesBackAsWrittenHoweverTheReadsFall) {
  std::string all;
  // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
  // loop.
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  // The same payload goes through both output forms. The extended one has a further field and a
  // colon before the data, and neither may leak into the bytes.
  const std::string stream = "%output %7 " + escape_like_tmux(all) + "\n" +
                             "%extended-output %7 120 : " + escape_like_tmux(all) + "\n";
  for (const std::size_t piece : kPieces) {
    SCOPED_TRACE(piece);
    const auto events = read_in_pieces(stream, piece);
    ASSERT_EQ(events.size(), 2u);
    for (const auto& event : events) {
      const auto* output = std::get_if<TmuxPaneOutput>(&event);
      ASSERT_NE(output, nullptr);
      EXPECT_EQ(output->pane, 7);
      EXPECT_EQ(output->bytes, all);
    }
  }
}

TEST(TmuxControlStream, BackslashesThatAreNoByteStayAsTheyAre) {
  // A backslash counts as a code only with three octal digits after it and a value up to \377;
  // \400 would be 256. In the last row the first backslash is followed by another, so it stays,
  // and decoding resumes at the very next character, where \015 gives a carriage return.
  const struct {
    const char* escaped;
    std::string bytes;
  } cases[] = {
      {"\\033[0m", "\x1b[0m"},
      {"a\\134b", "a\\b"},
      {"\\", "\\"},        // cut short at the end
      {"\\01", "\\01"},    // two digits only
      {"\\400", "\\400"},  // past a byte's value
      {"\\018", "\\018"},  // 8 is no octal digit
      {"\\\\015", "\\\r"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_tmux_output(c.escaped), c.bytes) << c.escaped;
  }
}

TEST(TmuxControlStream, RepliesNoticesAndFlowInStreamOrder) {
  // A reply whose output looks like notices and like another block's end:
  // only the guard with its own time, number and flags closes it.
  const std::string stream =
      "%begin 1700000000 12 1\n"
      "%output %1 not output\n"
      "%end 1700000000 13 1\n"
      "plain\n"
      "%end 1700000000 12 1\n"
      "%session-changed $1 desk-a\n"
      "%begin 1700000001 13 1\n"
      "can't find pane: %9\n"
      "%error 1700000001 13 1\n"
      "%pause %3\n"
      "%continue %3\n"
      "stray line outside a block\n"
      "%exit too far behind\n";
  for (const std::size_t piece : kPieces) {
    SCOPED_TRACE(piece);
    const auto events = read_in_pieces(stream, piece);
    // Thirteen lines make six events: lines one to five are the first reply, seven to nine the
    // second, and the stray line yields nothing.
    ASSERT_EQ(events.size(), 6u);
    // std::get throws when the event is of another type, so a change in order fails here too.
    const auto& first = std::get<TmuxReply>(events[0]);
    EXPECT_TRUE(first.ok);
    EXPECT_EQ(first.number, 12u);
    EXPECT_EQ(first.lines,
              (std::vector<std::string>{"%output %1 not output", "%end 1700000000 13 1", "plain"}));
    EXPECT_EQ(std::get<TmuxNotice>(events[1]).line, "%session-changed $1 desk-a");
    const auto& second = std::get<TmuxReply>(events[2]);
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.lines, std::vector<std::string>{"can't find pane: %9"});
    EXPECT_TRUE(std::get<TmuxPaneFlow>(events[3]).paused);
    EXPECT_FALSE(std::get<TmuxPaneFlow>(events[4]).paused);
    EXPECT_EQ(std::get<TmuxExit>(events[5]).reason, "too far behind");
  }
}

TEST(TmuxControlStream, AnOverlongLineIsDroppedAndTheStreamGoesOn) {
  std::string stream = "%begin 1 1 1\nshort\n";
  // The line breaks the bound inside an open block. The reply keeps its other lines, is marked
  // truncated and still closes at its guard.
  stream += std::string(TmuxControlStream::kMaxLine + 10, 'x') + "\n";
  stream += "%end 1 1 1\n%output %2 ok\n";
  const auto events = read_in_pieces(stream, 4096);
  ASSERT_EQ(events.size(), 2u);
  const auto& reply = std::get<TmuxReply>(events[0]);
  EXPECT_TRUE(reply.truncated);
  EXPECT_EQ(reply.lines, std::vector<std::string>{"short"});
  EXPECT_EQ(std::get<TmuxPaneOutput>(events[1]).bytes, "ok");
}

TEST(TmuxControlStream, VersionsAsTmuxPrintsThem) {
  const struct {
    const char* output;
    bool parsed;
    int major, minor;
  } cases[] = {
      {"tmux 3.3a\n", true, 3, 3}, {"tmux 3.2", true, 3, 2},      {"tmux next-3.4", true, 3, 4},
      {"tmux 3.2-rc2", true, 3, 2}, {"tmux 2.9a", true, 2, 9},    {"tmux master", true, 999, 0},
      {"tmux", false, 0, 0},        {"screen 4.9", false, 0, 0},  {"tmux x.y", false, 0, 0},
  };
  for (const auto& c : cases) {
    const auto version = parse_tmux_version(c.output);
    ASSERT_EQ(version.has_value(), c.parsed) << c.output;
    if (!version) continue;
    EXPECT_EQ(version->major, c.major) << c.output;
    EXPECT_EQ(version->minor, c.minor) << c.output;
  }
  EXPECT_FALSE(parse_tmux_version("tmux 3.1c")->at_least(3, 2));
  // The major number decides first: 4.0 passes although its minor 0 is below 2.
  EXPECT_TRUE(parse_tmux_version("tmux 4.0")->at_least(3, 2));
}

}  // namespace
}  // namespace desk

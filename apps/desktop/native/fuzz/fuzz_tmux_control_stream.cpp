// The tmux control stream's reader: however the bytes are cut into reads,
// the events are the same as for the whole stream read at once, and no line
// or block grows past its bound.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "terminal/tmux_control_stream.h"

namespace {

// Events as text, to compare two readings.
std::string describe(const desk::TmuxEvent& event) {
  if (const auto* output = std::get_if<desk::TmuxPaneOutput>(&event)) {
    return "output " + std::to_string(output->pane) + " " + output->bytes;
  }
  if (const auto* reply = std::get_if<desk::TmuxReply>(&event)) {
    std::string text = "reply " + std::to_string(reply->number) + (reply->ok ? " ok" : " error") +
                       (reply->truncated ? " truncated" : "");
    std::size_t bytes = 0;
    for (const auto& line : reply->lines) {
      if (line.size() > desk::TmuxControlStream::kMaxLine) __builtin_trap();
      bytes += line.size();
      text += "\n" + line;
    }
    if (bytes > desk::TmuxControlStream::kMaxReply) __builtin_trap();
    return text;
  }
  if (const auto* flow = std::get_if<desk::TmuxPaneFlow>(&event)) {
    return "flow " + std::to_string(flow->pane) + (flow->paused ? " pause" : " continue");
  }
  if (const auto* exit = std::get_if<desk::TmuxExit>(&event)) return "exit " + exit->reason;
  return "notice " + std::get<desk::TmuxNotice>(event).line;
}

std::vector<std::string> read(std::string_view stream, std::size_t piece) {
  desk::TmuxControlStream reader;
  std::vector<std::string> events;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    reader.feed(stream.substr(at, piece),
                [&](desk::TmuxEvent&& event) { events.push_back(describe(event)); });
  }
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = (data[0] & 15u) + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (read(stream, piece) != read(stream, stream.size() + 1)) __builtin_trap();
  return 0;
}

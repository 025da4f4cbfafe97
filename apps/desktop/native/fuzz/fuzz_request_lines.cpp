// The headless host's input: lines of any length and content, each read as
// a request or refused with the text of its reply.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "shell/request_lines.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte sets the line bound, so that long lines are met too.
  const std::size_t bound = std::size_t{data[0]} + 1;
  std::istringstream in(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  desk::RequestLineReader lines(in, bound);
  std::size_t read = 0;
  while (auto line = lines.next()) {
    read += line->text.size() + 1;
    if (line->text.size() > bound) __builtin_trap();
    if (line->too_long || desk::is_blank_line(line->text)) continue;
    if (auto request = desk::read_request(line->text)) {
      (void)request->id.dump();
      (void)request->args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
  }
  if (read > size + 1) __builtin_trap();
  return 0;
}

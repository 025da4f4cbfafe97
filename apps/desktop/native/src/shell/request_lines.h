// The headless host's input: one JSON request a line, each line bounded.
#pragma once

#include <cstddef>
#include <expected>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace desk {

// A line longer than this is read to its end and refused: a stream without a
// line feed must not grow the host's memory without end. Large enough for
// any paste into a session.
inline constexpr std::size_t kMaxRequestLineBytes = std::size_t{64} * 1024 * 1024;

struct RequestLine {
  std::string text;  // without the line feed; empty when too long
  bool too_long = false;
};

// Reads lines off a stream; the last one may lack its line feed.
class RequestLineReader {
 public:
  explicit RequestLineReader(std::istream& in, std::size_t max_bytes = kMaxRequestLineBytes)
      : in_(in), max_bytes_(max_bytes) {}
  // The next line, or nothing at the end of the input.
  [[nodiscard]] std::optional<RequestLine> next();

 private:
  std::istream& in_;
  std::size_t max_bytes_;
};

struct Request {
  nlohmann::ordered_json id;  // null when the request has none
  std::string command;
  nlohmann::json args;        // an empty object when not given
};

// The request a line holds, or the error text of the reply (whose id is null).
[[nodiscard]] std::expected<Request, std::string> read_request(std::string_view line);

// The error text for a line past the bound.
[[nodiscard]] std::string too_long_line_text(std::size_t max_bytes);

// Whether the line holds nothing but blanks, tabs and carriage returns.
[[nodiscard]] bool is_blank_line(std::string_view line);

}  // namespace desk

/*
 * Splits the input into bounded lines and turns a line into a Request. The reader works on the
 * stream's buffer byte by byte, and an overlong line is still consumed to its line feed, so the
 * next call starts on a fresh line.
 */
#include "shell/request_lines.h"

#include "platform/json_text.h"

namespace desk {

std::optional<RequestLine> RequestLineReader::next() {
  std::streambuf* buffer = in_.rdbuf();
  if (buffer == nullptr) return std::nullopt;
  RequestLine line;
  bool read_any = false;
  for (;;) {
    const int c = buffer->sbumpc();
    if (c == std::char_traits<char>::eof()) break;
    read_any = true;
    if (c == '\n') break;
    if (line.too_long) continue;
    // With a bound of 4, "abcd" passes and the fifth byte of "abcde" marks the line too long.
    if (line.text.size() == max_bytes_) {
      line.too_long = true;
      line.text = std::string();
      continue;
    }
    line.text.push_back(static_cast<char>(c));
  }
  // An empty line has read its line feed and is returned; only the end of input gives nothing.
  if (!read_any) return std::nullopt;
  return line;
}

std::string too_long_line_text(std::size_t max_bytes) {
  return "请求行超过 " + std::to_string(max_bytes) + " 字节，已拒绝";
}

bool is_blank_line(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

std::expected<Request, std::string> read_request(std::string_view line) {
  auto parsed = parse_json_text(line);
  if (!parsed && parsed.error().kind() == ErrorKind::Limit) {
    return std::unexpected(parsed.error().text());
  }
  // Other parse errors become null here and so get the same reply as a non-object.
  nlohmann::json request = parsed ? std::move(*parsed) : nlohmann::json();
  if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
    return std::unexpected(std::string("a request is a JSON object with a string `cmd`"));
  }
  Request read;
  if (request.contains("id")) read.id = nlohmann::ordered_json(request["id"]);
  read.command = request["cmd"].get<std::string>();
  read.args = request.contains("args") ? std::move(request["args"]) : nlohmann::json::object();
  return read;
}

}  // namespace desk

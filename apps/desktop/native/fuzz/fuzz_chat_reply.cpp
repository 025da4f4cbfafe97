// The chat service's reply as the desk reads it: the status, the
// Content-Type with its charset, and the body. Whatever comes back, the
// result is a text the page can show: valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "assistant/chat.h"
#include "assistant/response_text.h"
#include "platform/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Two bytes of status (mostly 200, else anything from 100 to 611), then
  // the Content-Type up to the first line feed, then the body.
  const long status = data[0] < 128 ? 200 : 100 + static_cast<long>((data[0] << 8 | data[1]) % 512);
  const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::size_t line_end = rest.find('\n');
  desk::HttpResponse response;
  response.status = status;
  response.content_type = std::string(rest.substr(0, line_end));
  response.body = line_end == std::string_view::npos ? std::string() : std::string(rest.substr(line_end + 1));

  const std::string text = desk::decode_response_text(response.body, response.content_type);
  if (desk::lossy_utf8(text) != text) __builtin_trap();
  (void)desk::charset_of(response.content_type);
  (void)desk::chat_reply(response);
  return 0;
}

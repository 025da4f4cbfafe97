// The session's output decoder: however the bytes are cut into reads, the
// text is the same as the whole stream decoded at once, and valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte sets the length of the reads, from 1 to 8 bytes, so that
  // sequences are cut at every place.
  const std::size_t read_size = (data[0] & 7u) + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  desk::Utf8StreamDecoder decoder;
  std::string text;
  for (std::size_t at = 0; at < stream.size(); at += read_size) {
    text += decoder.feed(stream.substr(at, read_size));
  }
  text += decoder.finish();

  if (text != desk::lossy_utf8(stream)) __builtin_trap();
  if (desk::lossy_utf8(text) != text) __builtin_trap();
  return 0;
}

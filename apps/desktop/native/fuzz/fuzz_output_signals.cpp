// A program's output as the session's pump reads it: decoded to whole
// characters, cut into reads at every place, and scanned for the bell, the
// notifications (OSC 9, 777 and 99 with its base64) and the title, with C1
// controls among them. Every message and title then goes through the text
// a notification shows.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/utf8.h"
#include "terminal/attention.h"
#include "terminal/output_signals.h"

namespace {

// What the notification shows: valid UTF-8, no control character and no
// bidirectional mark or override, at most the limit's characters.
void check_notice(std::string_view text) {
  const std::string notice = desk::notice_text(text);
  if (desk::lossy_utf8(notice) != notice) __builtin_trap();
  std::size_t characters = 0;
  for (std::size_t i = 0; i < notice.size(); ++i) {
    const auto byte = static_cast<unsigned char>(notice[i]);
    if ((byte & 0xC0) != 0x80) ++characters;
    if (byte < 0x20 || byte == 0x7F) __builtin_trap();
    if (byte == 0xC2 && i + 1 < notice.size() && static_cast<unsigned char>(notice[i + 1]) < 0xA0) {
      __builtin_trap();
    }
    if (byte == 0xE2 && i + 2 < notice.size()) {
      const auto second = static_cast<unsigned char>(notice[i + 1]);
      const auto third = static_cast<unsigned char>(notice[i + 2]);
      if (second == 0x80 && third >= 0xAA && third <= 0xAE) __builtin_trap();
      if (second == 0x81 && third >= 0xA6 && third <= 0xA9) __builtin_trap();
    }
  }
  if (characters > desk::kNoticeTextLimit) __builtin_trap();
  if (desk::notice_text(notice) != notice) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte sets the length of the reads, from 1 to 64 bytes.
  const std::size_t read_size = (data[0] & 63u) + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  desk::Utf8StreamDecoder decoder;
  desk::OutputSignals signals;
  const auto scan = [&](const std::string& text) {
    const auto found = signals.scan(text);
    // A read rings once and carries a few messages at most.
    std::size_t bells = 0;
    for (const auto& signal : found) {
      if (signal.kind == desk::AttentionKind::Bell) {
        if (!signal.message.empty()) __builtin_trap();
        ++bells;
      } else {
        // A decoded OSC 99 payload may be any bytes; the cleaner mends them.
        if (signal.message.size() > 2 * desk::kSignalStringLimit + 3) __builtin_trap();
        check_notice(signal.message);
      }
    }
    if (bells > 1 || found.size() > 5) __builtin_trap();
    if (const auto& title = signals.title()) {
      if (title->size() > desk::kSignalStringLimit) __builtin_trap();
      if (desk::lossy_utf8(*title) != *title) __builtin_trap();
      check_notice(*title);
    }
  };
  for (std::size_t at = 0; at < stream.size(); at += read_size) {
    scan(decoder.feed(stream.substr(at, read_size)));
  }
  scan(decoder.finish());
  // Bytes the pump never decodes (invalid UTF-8) reach the cleaner as they are.
  check_notice(stream);
  return 0;
}

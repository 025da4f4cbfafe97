// UTF-8 decoding with replacement: every invalid sequence becomes U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace desk {

// Decodes bytes as UTF-8, replacing each maximal invalid subpart by U+FFFD
// (the same rule as the WHATWG decoder and Rust's from_utf8_lossy).
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

// Decodes a byte stream chunk by chunk. A multi-byte sequence that is cut at
// the end of one chunk is held back and completed by the next one, so a
// character split across two reads still arrives whole.
class Utf8StreamDecoder {
 public:
  [[nodiscard]] std::string feed(std::string_view chunk);
  // End of stream: a sequence still held back becomes one U+FFFD.
  [[nodiscard]] std::string finish();

 private:
  std::string pending_;
};

}  // namespace desk

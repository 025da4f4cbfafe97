#include "platform/utf8.h"

#include <cstdint>
#include <cstring>

namespace desk {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid prefix of a sequence starting at s[i]:
// returns {consumed, complete}. complete=false with consumed>0 means the
// sequence is a valid but truncated prefix that ran into the end of input.
struct Step {
  std::size_t length;  // bytes examined that belong to this unit
  enum class Kind { Valid, Invalid, Truncated } kind;
};

Step decode_one(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t b0 = byte(i);
  if (b0 < 0x80) return {1, Step::Kind::Valid};
  std::size_t need = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;  // bounds for the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {1, Step::Kind::Invalid};
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) return {k, Step::Kind::Truncated};
    const std::uint8_t b = byte(i + k);
    const std::uint8_t min = (k == 1) ? lo : 0x80;
    const std::uint8_t max = (k == 1) ? hi : 0xBF;
    if (b < min || b > max) return {k, Step::Kind::Invalid};
  }
  return {need + 1, Step::Kind::Valid};
}

// Decodes s into out. Valid runs are copied whole, so the common case is a
// validation pass plus one append. Returns the number of trailing bytes that
// form a truncated (possibly completable) sequence and were held back.
std::size_t decode_into(std::string_view s, std::string& out, bool hold_truncated_tail) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  out.reserve(out.size() + n);
  std::size_t i = 0;
  std::size_t run_start = 0;
  while (i < n) {
    // Eight ASCII bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, bytes + i, sizeof word);
      if ((word & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    if (i >= n) break;
    if (bytes[i] < 0x80) {
      ++i;
      continue;
    }
    const Step step = decode_one(s, i);
    if (step.kind == Step::Kind::Valid) {
      i += step.length;
      continue;
    }
    out.append(s.data() + run_start, i - run_start);
    if (step.kind == Step::Kind::Truncated && hold_truncated_tail) return n - i;
    out.append(kReplacement);
    i += step.length;
    run_start = i;
  }
  out.append(s.data() + run_start, n - run_start);
  return 0;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  decode_into(bytes, out, false);
  return out;
}

std::string Utf8StreamDecoder::feed(std::string_view chunk) {
  std::string out;
  std::size_t held;
  if (pending_.empty()) {
    held = decode_into(chunk, out, true);
    pending_.assign(chunk.substr(chunk.size() - held));
  } else {
    // At most three bytes are held back, so joining them to the chunk is cheap.
    std::string joined = std::move(pending_);
    joined.append(chunk);
    held = decode_into(joined, out, true);
    pending_.assign(joined, joined.size() - held, held);
  }
  return out;
}

std::string Utf8StreamDecoder::finish() {
  if (pending_.empty()) return {};
  pending_.clear();
  return std::string(kReplacement);
}

}  // namespace desk

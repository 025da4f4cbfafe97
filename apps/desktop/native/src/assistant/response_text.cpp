/*
 * Turns a response body into UTF-8 text without ever reporting a failure. The charset comes from a
 * leading byte-order mark or else from the Content-Type; UTF-8 or no charset goes straight to
 * lossy_utf8, and anything else passes through iconv first. The converted text goes through
 * lossy_utf8 as well, and a charset iconv cannot open leaves the raw body to be read as UTF-8.
 */
#include "assistant/response_text.h"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>

#include "platform/utf8.h"

namespace desk {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::string lower(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters: tolower is undefined for negative values other than EOF.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlank);
  return text.substr(first, last - first + 1);
}

// Expects a lower-cased label, as charset_of returns it.
bool is_utf8_label(std::string_view label) {
  return label == "utf-8" || label == "utf8" || label == "unicode-1-1-utf-8";
}

// How many bytes one undecodable unit takes, so that the decoder steps over
// a whole code unit of the wide encodings.
std::size_t unit_size(std::string_view label) {
  if (label.starts_with("utf-32") || label.starts_with("ucs-4")) return 4;
  if (label.starts_with("utf-16") || label.starts_with("ucs-2")) return 2;
  return 1;
}

// Owns one conversion handle and cannot be copied, since two owners would close it twice.
// iconv_open signals failure with -1 rather than null.
class Iconv {
 public:
  explicit Iconv(const std::string& from) : handle_(::iconv_open("UTF-8", from.c_str())) {}
  ~Iconv() {
    if (ok()) ::iconv_close(handle_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  [[nodiscard]] bool ok() const { return handle_ != reinterpret_cast<iconv_t>(-1); }
  [[nodiscard]] iconv_t get() const { return handle_; }

 private:
  iconv_t handle_;
};

// Nothing when the system has no converter for the charset.
std::optional<std::string> decode_with_iconv(std::string_view body, const std::string& charset) {
  Iconv converter(charset);
  if (!converter.ok()) return std::nullopt;
  const std::size_t step = unit_size(charset);

  std::string out;
  char buffer[4096];
  char* in = const_cast<char*>(body.data());
  std::size_t in_left = body.size();
  while (in_left > 0) {
    char* dst = buffer;
    std::size_t dst_left = sizeof buffer;
    const std::size_t rc = ::iconv(converter.get(), &in, &in_left, &dst, &dst_left);
    // Append before looking at the result: a call that fails may already have converted part of
    // the input.
    out.append(buffer, sizeof buffer - dst_left);
    if (rc != static_cast<std::size_t>(-1)) continue;
    // The output buffer was full; the input pointer has advanced, so the next turn goes on with an
    // empty buffer.
    if (errno == E2BIG) continue;
    out.append(kReplacement);
    if (errno == EINVAL) break;  // the body ends inside a character
    // Fewer bytes than a whole unit may remain, and without the minimum the unsigned in_left would
    // wrap. The call after the skip resets the converter's state.
    const std::size_t skip = std::min(step, in_left);
    in += skip;
    in_left -= skip;
    ::iconv(converter.get(), nullptr, nullptr, nullptr, nullptr);
  }
  // Flush any shift state the converter still holds.
  char* dst = buffer;
  std::size_t dst_left = sizeof buffer;
  ::iconv(converter.get(), nullptr, nullptr, &dst, &dst_left);
  out.append(buffer, sizeof buffer - dst_left);
  return out;
}

struct Bom {
  std::string_view bytes;
  const char* charset;
};

}  // namespace

std::string charset_of(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    content_type.remove_prefix(pos + 1);
    // The next semicolon is found before the parameter is examined, so each continue below moves
    // on. For text/html; Charset="GBK" the only parameter yields gbk.
    pos = content_type.find(';');
    std::string_view parameter = trim(content_type.substr(0, pos));
    const auto eq = parameter.find('=');
    if (eq == std::string_view::npos) continue;
    if (lower(trim(parameter.substr(0, eq))) != "charset") continue;
    std::string_view value = trim(parameter.substr(eq + 1));
    // The size test keeps a lone quote from being taken as both the opening and the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return lower(trim(value));
  }
  return {};
}

std::string decode_response_text(std::string_view body, std::string_view content_type) {
  // The names spell out the byte order because the mark that showed it is removed before decoding.
  static constexpr Bom kBoms[] = {
      {"\xEF\xBB\xBF", "utf-8"},
      {"\xFE\xFF", "utf-16be"},
      {"\xFF\xFE", "utf-16le"},
  };
  std::string charset = charset_of(content_type);
  for (const auto& bom : kBoms) {
    if (body.starts_with(bom.bytes)) {
      body.remove_prefix(bom.bytes.size());
      charset = bom.charset;
      break;
    }
  }
  if (charset.empty() || is_utf8_label(charset)) return lossy_utf8(body);
  // The C library's converters from the 32-bit encodings pass on any value up
  // to 2^31 as the old five- and six-byte forms, which are not UTF-8 any more.
  if (auto text = decode_with_iconv(body, charset)) return lossy_utf8(*text);
  return lossy_utf8(body);
}

}  // namespace desk

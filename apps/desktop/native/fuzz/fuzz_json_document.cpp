// A JSON document as the desk reads one: the nesting limit, both ways of
// keeping numbers, and the layout it writes. A document read with its
// numbers as written is written and read again to the very same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "storage/json_document.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto document = desk::parse_document_text(text)) {
    (void)desk::format_document(*document);
  }
  auto kept = desk::parse_document_text(text, desk::Numbers::AsWritten);
  if (!kept) return 0;
  const std::string written = desk::format_document(*kept);
  auto again = desk::parse_document_text(written, desk::Numbers::AsWritten);
  if (!again) __builtin_trap();
  if (desk::format_document(*again) != written) __builtin_trap();
  // Read as values, the written text is the same document as the original
  // (which the value reader may refuse where the other does not: 1E400).
  if (auto original = desk::parse_document_text(text)) {
    auto rewritten = desk::parse_document_text(written);
    if (!rewritten || *rewritten != *original) __builtin_trap();
  }
  return 0;
}

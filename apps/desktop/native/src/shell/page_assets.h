// Serving the packaged page: lookup in the compiled table, decompression, the
// content type by extension, and the content-security policy every response
// carries.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "shell/page_table.h"

namespace desk {

struct ServedFile {
  std::string path;          // the table path actually served
  std::string content_type;
  std::string body;
};

// The table entry for exactly `path`, or nullptr.
[[nodiscard]] const page_table::PackedFile* find_page_file(std::string_view path);

// The file for a request path; the root and paths not in the table are
// answered with "/index.html". An error only when the table itself is broken.
[[nodiscard]] std::expected<ServedFile, std::string> serve_page_file(std::string_view path);

// The content type by extension: ".html", ".css", ".js" and a few others.
[[nodiscard]] std::string content_type_for(std::string_view path);

// The policy sent with every page response: the page's own files only (the
// scripts also by digest), no frames, no objects, and inline styles, which
// the terminal widget sets on its elements.
[[nodiscard]] std::string content_security_policy(std::span<const std::string_view> digests);

// Brotli decompression of one stored file, checked against its recorded size.
[[nodiscard]] std::expected<std::string, std::string> decompress_page_file(
    const page_table::PackedFile& file);

}  // namespace desk

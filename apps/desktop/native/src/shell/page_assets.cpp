/*
 * Turns a request path into a response: an exact table lookup, the index page as fallback, then
 * decompression. A missing index or a damaged entry comes back as error text. The policy string is
 * built apart from this, and no call keeps state for the next.
 */
#include "shell/page_assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

#include "core/error.h"

namespace desk {

const page_table::PackedFile* find_page_file(std::string_view path) {
  const auto files = page_table::files();
  const auto it = std::ranges::find(files, path, &page_table::PackedFile::path);
  return it == files.end() ? nullptr : &*it;
}

std::expected<std::string, std::string> decompress_page_file(const page_table::PackedFile& file) {
  // One spare byte shows a stored file that is longer than recorded.
  std::string body(file.size + 1, '\0');
  // Holds the buffer's room going in and the bytes written coming out. With a recorded size of 100
  // the room is 101: a 101-byte file decodes but fails the size comparison, and a longer one fails
  // in the decoder.
  std::size_t decoded = body.size();
  const BrotliDecoderResult result = BrotliDecoderDecompress(
      file.stored.size(), file.stored.data(), &decoded, reinterpret_cast<uint8_t*>(body.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != file.size) {
    return std::unexpected("packaged page file " + std::string(file.path) + " is damaged");
  }
  body.resize(decoded);
  return body;
}

std::string content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},
  }};
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // A dot before the last slash belongs to a directory: "/v1.2/data" has its dot at 3 and its
  // slash at 5, so it gets the fallback type.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const std::string_view ext = path.substr(dot);
    for (const auto& [known, type] : kTypes) {
      if (known == ext) return std::string(type);
    }
  }
  return "application/octet-stream";
}

std::expected<ServedFile, std::string> serve_page_file(std::string_view path) {
  const page_table::PackedFile* file = find_page_file(path);
  if (file == nullptr) file = find_page_file("/index.html");
  if (file == nullptr) return std::unexpected("the packaged page has no /index.html");
  // The type follows the entry found, not the request, so "/missing.js" answered with the index
  // page is labelled HTML.
  return ServedFile{std::string(file->path), content_type_for(file->path),
                    DESK_TRY(decompress_page_file(*file))};
}

std::string content_security_policy(std::span<const std::string_view> digests) {
  std::string scripts = "script-src 'self'";
  // Digests go in verbatim, so each must already be a complete, quoted source expression; with
  // none, scripts are limited to 'self'.
  for (const auto digest : digests) {
    scripts += ' ';
    scripts += digest;
  }
  return "default-src 'self'; " + scripts +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self' data:; "
         "connect-src 'self'; object-src 'none'; frame-src 'none'; child-src 'none'; "
         "worker-src 'none'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";
}

}  // namespace desk

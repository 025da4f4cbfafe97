// The page compiled into the desk: generated at build time by
// tools/pack_page.mjs from the page build output and the bridge script.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace desk::page_table {

struct PackedFile {
  std::string_view path;                 // request path, "/index.html"
  std::span<const unsigned char> stored;  // Brotli-compressed content
  std::size_t size;                      // uncompressed size
};

std::span<const PackedFile> files();

// "'sha256-<base64>'" for every script file, in table order.
std::span<const std::string_view> script_digests();

// The page-side bridge script (shell/bridge.js).
std::string_view bridge_script();

// The window's icon (drawn at build time from resources/icons/com.torvin.desk.svg), as PNG bytes.
std::string_view window_icon_png();

}  // namespace desk::page_table

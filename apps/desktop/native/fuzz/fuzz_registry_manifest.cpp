// The two documents the desk fetches from sites it does not run: the npm
// registry's latest-version document and the desk's download manifest.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/torvin_info.h"
#include "platform/json_text.h"
#include "update/desk_update.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)desk::npm_latest_version(body);
  if (auto manifest = desk::parse_json_text(body)) {
    // What the page receives: it must be writable as the bridge writes it.
    const auto info = desk::desk_update_info(*manifest);
    (void)info.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  return 0;
}

/*
 * Fills in a DeskConfig for one of two page sources. The dev server needs just its address and
 * origin, so that path returns early with an empty content security policy; the packaged path
 * checks the page's files before it derives a policy from the script digests.
 */
#include "shell/desk_config.h"

#include "build_config.h"
#include "core/error.h"
#include "shell/page_assets.h"

namespace desk {

std::expected<DeskConfig, std::string> build_desk_config(PageSource source) {
  DeskConfig config;
  config.identity.version = build::kVersion;
  config.source = source;
  if (source == PageSource::DevServer) {
    config.page_url = std::string(kDevServerOrigin);
    config.origin = PageOrigin{kDevServerOrigin};
    return config;
  }
  const page_table::PackedFile* document = find_page_file("/index.html");
  if (document == nullptr) return std::unexpected(std::string("the packaged page has no /index.html"));
  for (const auto& file : page_table::files()) {
    // A file recorded as 0 bytes may be stored empty; one recorded as 10 bytes with nothing stored
    // stops the start.
    if (file.stored.empty() && file.size != 0) {
      return std::unexpected("packaged page file " + std::string(file.path) + " is empty");
    }
  }
  DESK_TRY(decompress_page_file(*document));
  config.page_url = std::string(kPackagedOrigin) + "index.html";
  config.origin = PageOrigin{kPackagedOrigin};
  config.content_security_policy = content_security_policy(page_table::script_digests());
  return config;
}

}  // namespace desk

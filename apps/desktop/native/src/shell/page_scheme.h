// The packaged page, served from the desk's own scheme: every response
// carries the page's content-security policy.
#pragma once

#include <optional>
#include <string>

typedef struct _WebKitWebContext WebKitWebContext;

namespace desk {

struct PageScheme {
  std::string content_security_policy;
  // Served in place of every page file (a test or benchmark seam).
  std::optional<std::string> replacement_document;
};

// Registers the scheme on `context` as secure and CORS-enabled and serves
// every request made with it. A request for another host than the page's
// fails with "no such page".
void register_page_scheme(WebKitWebContext* context, PageScheme scheme);

}  // namespace desk

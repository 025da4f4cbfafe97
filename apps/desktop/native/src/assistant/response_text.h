// Reading a response body as text by the charset its Content-Type names.
#pragma once

#include <string>
#include <string_view>

namespace desk {

// The charset parameter of a Content-Type value, lower-cased and unquoted;
// empty when there is none.
[[nodiscard]] std::string charset_of(std::string_view content_type);

// The body as UTF-8 text. A byte-order mark decides first (and is dropped),
// then the charset of the content type, then UTF-8; a charset the system
// does not know counts as UTF-8. Bytes that do not decode become U+FFFD.
[[nodiscard]] std::string decode_response_text(std::string_view body,
                                               std::string_view content_type);

}  // namespace desk

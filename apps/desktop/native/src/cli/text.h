// Text helpers shared by the CLI commands.
#pragma once

#include <string>
#include <string_view>

namespace desk {

// Removes white space (ASCII and the other Unicode White_Space characters)
// from both ends of UTF-8 text, the way version strings and `which` output
// are cleaned up.
[[nodiscard]] std::string trim_white_space(std::string_view text);

}  // namespace desk

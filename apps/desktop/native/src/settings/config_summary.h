// The five-line summary of the CLI settings the desk edits.
#pragma once

#include <string>

namespace desk {

[[nodiscard]] std::string config_summary_text();

}  // namespace desk

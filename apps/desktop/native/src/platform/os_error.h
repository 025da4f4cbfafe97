// Operating-system error texts in the one form the desk shows them:
// the system's description, " (os error ", the number, ")".
#pragma once

#include <string>

namespace desk {

[[nodiscard]] std::string os_error_text(int error_number);

// The text for the current value of errno.
[[nodiscard]] std::string last_os_error();

}  // namespace desk

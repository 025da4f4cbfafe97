// The terminal's remembered settings in terminal.json: the mode of the next
// session and whether a tab that needs the user sends a notification.
#pragma once

#include <string_view>

#include "core/error.h"
#include "storage/json_document.h"
#include "terminal/attention.h"

namespace desk {

class TerminalState;

// The document's members; an empty object when there is none or it is damaged.
[[nodiscard]] json read_terminal_document();
// One member changed, the others kept as they were (a newer desk's members
// survive an older one's edit). The terminal's lane runs these one at a time.
[[nodiscard]] Result<> write_terminal_member(std::string_view key, json value);

// On unless the user turned them off; read once, then kept by the state.
[[nodiscard]] bool notifications_enabled(TerminalState& state);
// Notifications as a pump sees them, through the shared attention.
[[nodiscard]] bool notifications_enabled(TerminalAttention& attention);

}  // namespace desk

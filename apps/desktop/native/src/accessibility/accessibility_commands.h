// The terminal's screen-reader mode as the page's settings switch shows it.
#pragma once

#include "core/command_result.h"

namespace desk {

// The user's remembered choice; until there is one, whether the desktop
// reports a running screen reader.
CommandResult get_screen_reader_mode();
CommandResult set_screen_reader_mode(bool enabled);

}  // namespace desk

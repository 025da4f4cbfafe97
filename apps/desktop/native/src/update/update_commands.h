// The check for a newer desk on the download site.
#pragma once

#include "core/command_result.h"

namespace desk {

CommandResult check_desk_update();

}  // namespace desk

#include "update/update_commands.h"

namespace desk {

CommandResult check_desk_update() { return not_implemented(); }

}  // namespace desk

#include "cli/cli_commands.h"

namespace desk {

CommandResult get_torvin_info(const AppHandle&) { return not_implemented(); }
CommandResult run_torvin_doctor(const AppHandle&) { return not_implemented(); }
CommandResult run_torvin_repair(const AppHandle&) { return not_implemented(); }
CommandResult run_torvin_update(const AppHandle&) { return not_implemented(); }

}  // namespace desk

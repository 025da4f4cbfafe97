// Commands that report on and maintain the active CLI.
#pragma once

#include "core/command_result.h"

namespace desk {

class AppHandle;

CommandResult get_torvin_info(const AppHandle& app);
// TorvinInfo with the version remembered from an earlier run of the same
// files, and `versionRemembered` saying whether it was.
CommandResult get_remembered_torvin_info(const AppHandle& app);
CommandResult run_torvin_doctor(const AppHandle& app);
CommandResult run_torvin_repair(const AppHandle& app);
CommandResult run_torvin_update(const AppHandle& app);

}  // namespace desk

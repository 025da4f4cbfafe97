// The two CLI files the desk reads and edits, both in the CLI's
// configuration directory.
#pragma once

#include <filesystem>

#include "storage/paths.h"

namespace desk {

// Holds /permissions/defaultMode.
inline std::filesystem::path cli_settings_path() { return torvin_home() / "settings.json"; }

// Holds brisalInChromeDefaultEnabled.
inline std::filesystem::path cli_global_config_path() { return torvin_home() / ".torvin.json"; }

}  // namespace desk

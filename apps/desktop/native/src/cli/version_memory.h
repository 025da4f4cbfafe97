// The active CLI's version as it printed it last time, kept in the desk's
// data directory so that the start of the desk need not wait for Node.js to
// start the CLI only to learn a version that has not changed.
//
// A remembered version counts only while the files it came from are the
// very same: the CLI's file and, for a script run by Node.js, the runtime's
// (path, device, inode, size, modification and change times). The memory
// holds nothing but the text shown to the user; which program runs is
// always decided afresh by the lookup of the active CLI.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace desk {

class AppHandle;

// What a remembered version is valid for: the identity of the files whose
// run printed it. Nothing when the CLI is no file of its own (the bare name
// "torvin", or a missing file): such a version is never remembered.
[[nodiscard]] std::optional<nlohmann::json> version_key(const AppHandle& app,
                                                        const std::filesystem::path& cli);

// The document that holds the remembered version.
[[nodiscard]] std::filesystem::path version_memory_path();

// The version remembered for `key`; nothing when the document is missing,
// damaged or made for other files.
[[nodiscard]] std::optional<std::string> remembered_version(const nlohmann::json& key);

// Keeps `version` for `key`. A failure to write only costs the next start
// its wait, so it is not reported.
void remember_version(const nlohmann::json& key, const std::string& version);

}  // namespace desk

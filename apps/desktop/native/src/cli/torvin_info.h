// Gathering the TorvinInfo record, with the registry request's limits open
// to the caller so that a test can shorten them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/http.h"

namespace desk {

class AppHandle;

// The registry base: $npm_config_registry when set (an empty value means no
// registry), else the build setting; nothing when both are empty.
[[nodiscard]] std::optional<std::string> npm_registry_base();

// The `version` member of a registry's latest-version document, or nothing
// when the body is no JSON object with a string `version`.
[[nodiscard]] std::optional<std::string> npm_latest_version(std::string_view body);

// The `version` member of the registry's latest-version document for the
// CLI's package, or nothing when the request fails or the body is no JSON.
[[nodiscard]] std::optional<std::string> fetch_npm_latest(const std::string& registry_base,
                                                          const HttpLimits& limits);

// Where the active CLI's version comes from: a run of `--version`, or the
// version remembered from an earlier run of the very same files (a run when
// there is none).
enum class VersionSource { Run, Remembered };

// The eight members of TorvinInfo, in the order the page reads them, and
// `versionKnown`: whether the active CLI told its version (`bundledVersion`
// is otherwise the fallback, and no update is offered against it). With
// VersionSource::Remembered `versionRemembered` says whether the
// version came from memory, so that the page can ask for a run afterwards.
[[nodiscard]] nlohmann::ordered_json gather_torvin_info(const AppHandle& app,
                                                        const HttpLimits& limits,
                                                        VersionSource source = VersionSource::Run);

}  // namespace desk

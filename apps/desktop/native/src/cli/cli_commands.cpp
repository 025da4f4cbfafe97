#include "cli/cli_commands.h"

#include <future>

#include "build_config.h"
#include "cli/launch.h"
#include "cli/text.h"
#include "cli/torvin_info.h"
#include "cli/version_memory.h"
#include "platform/dirs.h"
#include "platform/json_text.h"

namespace desk {
namespace {

using nlohmann::ordered_json;

// What the status view shows when the active CLI cannot tell its version.
constexpr const char* kFallbackVersion = "8.28.15";

constexpr const char* kSourceTorvinBin = "TORVIN_BIN 指定";
constexpr const char* kSourceBundled = "Desk 捆绑";
constexpr const char* kSourcePath = "系统 PATH";

struct BundledVersion {
  std::string text;
  // Whether the CLI told its version: not when the run failed (the text is
  // then the fallback) or printed nothing.
  bool known = false;
  bool remembered = false;
};

// What the active CLI prints for --version. A run that succeeds is
// remembered for the files it ran from, as long as they did not change
// while it ran; a failed run (the fallback) never is.
BundledVersion bundled_version(const AppHandle& app, const std::filesystem::path& cli,
                               VersionSource source) {
  const std::optional<nlohmann::json> key = version_key(app, cli);
  if (source == VersionSource::Remembered && key) {
    if (auto version = remembered_version(*key)) return {*version, !version->empty(), true};
  }
  auto printed = run_node_torvin(app, cli, "--version", kVersionRunLimit);
  if (!printed) return {kFallbackVersion, false};
  std::string version = trim_white_space(*printed);
  if (key && version_key(app, cli) == key) remember_version(*key, version);
  const bool known = !version.empty();
  return {std::move(version), known};
}

// The copy on the PATH is started by its bare name, never through Node.js,
// so that it reports on exactly what a shell would run.
std::optional<std::string> installed_version() {
  ProcessSpec launch;
  launch.program = "torvin";
  launch.args = {"--version"};
  auto run = run_to_completion(std::move(launch), kVersionRunLimit, kCliOutputLimit);
  if (!run) return std::nullopt;
  auto printed = output_to_result(*run);
  if (!printed) return std::nullopt;
  std::string version = trim_white_space(*printed);
  if (version.empty()) return std::nullopt;
  return version;
}

std::string active_source(const std::string& cli_text) {
  if (env_text("TORVIN_BIN")) return kSourceTorvinBin;
  if (cli_text == "torvin") return kSourcePath;
  return kSourceBundled;
}

ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

std::string registry_url(std::string base) {
  while (base.ends_with('/')) base.pop_back();
  return base + "/torvin/latest";
}

CommandResult run_maintenance(const AppHandle& app, const char* argument,
                              std::chrono::milliseconds limit) {
  return ordered_json(DESK_TRY(run_node_torvin(app, resolve_torvin_bin(app), argument, limit)));
}

}  // namespace

std::optional<std::string> npm_registry_base() {
  return overridable_setting("npm_config_registry", build::kNpmRegistry);
}

std::optional<std::string> fetch_npm_latest(const std::string& registry_base,
                                            const HttpLimits& limits) {
  // The status is not looked at: any JSON body with a string `version` counts.
  auto response = http_get(registry_url(registry_base), limits);
  if (!response) return std::nullopt;
  return npm_latest_version(response->body);
}

std::optional<std::string> npm_latest_version(std::string_view body) {
  const auto parsed = parse_json_text(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& document = *parsed;
  const auto version = document.find("version");
  if (version == document.end() || !version->is_string()) return std::nullopt;
  return version->get<std::string>();
}

ordered_json gather_torvin_info(const AppHandle& app, const HttpLimits& limits,
                                VersionSource source) {
  const std::filesystem::path cli = resolve_torvin_bin(app);
  const std::string cli_text = path_text(cli);
  // The three inquiries are independent, and the first two wait mostly for a
  // child process to start: Node.js for the active CLI's version, `which`
  // and the copy on the PATH. Run side by side, the record costs the
  // slowest of them instead of their sum.
  auto bundled_run = std::async(std::launch::async,
                                [&app, &cli, source] { return bundled_version(app, cli, source); });
  auto npm_run = std::async(std::launch::async, [&limits]() -> std::optional<std::string> {
    if (auto base = npm_registry_base()) return fetch_npm_latest(*base, limits);
    return std::nullopt;
  });
  const std::optional<std::string> installed_path = find_command_path("torvin");
  const std::optional<std::string> installed =
      installed_path ? installed_version() : std::nullopt;
  const std::optional<std::string> npm_latest = npm_run.get();
  const BundledVersion bundled_result = bundled_run.get();
  const std::string& bundled = bundled_result.text;

  ordered_json info = ordered_json::object();
  info["bundledVersion"] = bundled;
  info["path"] = cli_text;
  info["npmLatest"] = optional_text(npm_latest);
  // A version the CLI did not tell is no version to update from.
  info["updateAvailable"] = bundled_result.known && npm_latest.has_value() && *npm_latest != bundled;
  info["installedAvailable"] = installed_path.has_value();
  info["installedVersion"] = optional_text(installed);
  info["installedPath"] = optional_text(installed_path);
  info["activeSource"] = active_source(cli_text);
  info["versionKnown"] = bundled_result.known;
  if (source == VersionSource::Remembered) info["versionRemembered"] = bundled_result.remembered;
  return info;
}

CommandResult get_torvin_info(const AppHandle& app) {
  return gather_torvin_info(app, HttpLimits{}, VersionSource::Run);
}

CommandResult get_remembered_torvin_info(const AppHandle& app) {
  return gather_torvin_info(app, HttpLimits{}, VersionSource::Remembered);
}

CommandResult run_torvin_doctor(const AppHandle& app) {
  return run_maintenance(app, "doctor", kMaintenanceRunLimit);
}

CommandResult run_torvin_repair(const AppHandle& app) {
  return run_maintenance(app, "repair", kMaintenanceRunLimit);
}

CommandResult run_torvin_update(const AppHandle& app) {
  return run_maintenance(app, "update", kUpdateRunLimit);
}

}  // namespace desk

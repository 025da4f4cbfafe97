#include "cli/launch.h"

#include <system_error>

#include "cli/cli_install.h"
#include "cli/text.h"
#include "core/app_handle.h"
#include "core/error.h"
#include "platform/dirs.h"
#include "platform/files.h"
#include "platform/utf8.h"
#include "storage/paths.h"

namespace desk {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> resource_bin_torvin(const AppHandle& app) {
  auto resources = app.resource_dir();
  if (!resources) return std::nullopt;
  fs::path candidate = *resources / "bin" / "torvin";
  if (!exists_following_links(candidate)) return std::nullopt;
  return candidate;
}

// The note holds one path.
constexpr std::size_t kNoteLimit = 64 * 1024;

// A desk run from its build tree runs the stand-in CLI kept beside the
// sources, so a fresh clone works without installing anything. The build
// leaves a note with the stand-in's path beside its executables; an installed
// desk has none, so it never reaches into a checkout.
std::optional<fs::path> source_tree_cli() {
  auto exe = executable_path();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  auto note = read_regular_file(exe->parent_path() / kStandInNote, LinkPolicy::Follow, kNoteLimit);
  if (!note) return std::nullopt;
  const std::string line = note->substr(0, note->find('\n'));
  if (line.empty()) return std::nullopt;
  const fs::path candidate = line;
  if (!candidate.is_absolute() || !exists_following_links(candidate)) return std::nullopt;
  return candidate;
}

// The first line of `which` output: up to the first line feed, without one
// carriage return directly before it.
std::optional<std::string_view> first_line(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto feed = text.find('\n');
  if (feed == std::string_view::npos) return text;
  std::string_view line = text.substr(0, feed);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

fs::path resolve_torvin_bin(const AppHandle& app) {
  if (auto bin = env_text("TORVIN_BIN")) return fs::path(*bin);
  if (auto packaged = resolve_resource_path(app.resource_dir(), "torvin/dist/cli.js")) return *packaged;
  if (auto in_bin = resource_bin_torvin(app)) return *in_bin;
  // The copy the desk installed itself when it found none (cli_install.h).
  if (fs::path installed = desk_cli_script(desk_cli_prefix()); exists_following_links(installed)) {
    return installed;
  }
  if (auto stand_in = source_tree_cli()) return *stand_in;
  return "torvin";
}

fs::path resolve_node_bin(const AppHandle& app) {
  if (auto node = env_text("TORVIN_NODE_BIN")) return fs::path(*node);
  const fs::path packaged = fs::path("node") / platform_tag() / "node";
  if (auto found = resolve_resource_path(app.resource_dir(), packaged)) return *found;
  return "node";
}

ProcessSpec command_for_torvin(const AppHandle& app, const fs::path& cli) {
  ProcessSpec launch;
  if (is_js_script(cli)) {
    launch.program = resolve_node_bin(app).string();
    launch.args.push_back(cli.string());
  } else {
    launch.program = cli.string();
  }
  return launch;
}

std::expected<std::string, std::string> run_node_torvin(const AppHandle& app, const fs::path& cli,
                                                        const std::string& argument,
                                                        std::chrono::milliseconds time_limit) {
  ProcessSpec launch = command_for_torvin(app, cli);
  launch.args.push_back(argument);
  return output_to_result(DESK_TRY(run_to_completion(std::move(launch), time_limit, kCliOutputLimit)));
}

std::expected<std::string, std::string> output_to_result(const FinishedRun& run) {
  std::string out = lossy_utf8(run.out);
  std::string err = lossy_utf8(run.err);
  if (!run.status.success()) return std::unexpected(out + "\n" + err);
  return out.empty() ? err : out;
}

std::optional<std::string> find_command_path(const std::string& program) {
  ProcessSpec which;
  which.program = "which";
  which.args = {program};
  auto run = run_to_completion(std::move(which), kVersionRunLimit);
  if (!run || !run->status.success()) return std::nullopt;
  const std::string text = lossy_utf8(run->out);
  auto line = first_line(text);
  if (!line) return std::nullopt;
  std::string path = trim_white_space(*line);
  if (path.empty()) return std::nullopt;
  return path;
}

bool is_js_script(const fs::path& path) {
  // "dir/cli.js/" still names cli.js.
  const fs::path named = (!path.has_filename() && path.has_parent_path()) ? path.parent_path() : path;
  const std::string name = named.filename().string();
  const auto dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "js";
}

std::string path_text(const fs::path& path) { return lossy_utf8(path.native()); }

}  // namespace desk

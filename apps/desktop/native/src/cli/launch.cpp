#include "cli/launch.h"

#include "platform/utf8.h"

namespace desk {

std::filesystem::path resolve_torvin_bin(const AppHandle&) { return "torvin"; }
std::filesystem::path resolve_node_bin(const AppHandle&) { return "node"; }

ProcessSpec command_for_torvin(const AppHandle& app, const std::filesystem::path& cli) {
  ProcessSpec spec;
  if (is_js_script(cli)) {
    spec.program = resolve_node_bin(app).string();
    spec.args.push_back(cli.string());
  } else {
    spec.program = cli.string();
  }
  return spec;
}

std::expected<std::string, std::string> run_node_torvin(const AppHandle&,
                                                        const std::filesystem::path&,
                                                        const std::string&,
                                                        std::chrono::milliseconds) {
  return std::unexpected(std::string("尚未实现"));
}

std::expected<std::string, std::string> output_to_result(const FinishedRun&) {
  return std::unexpected(std::string("尚未实现"));
}

std::optional<std::string> find_command_path(const std::string&) { return std::nullopt; }

bool is_js_script(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "js";
}

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

}  // namespace desk

/*
 * Looks for a render node this process can open, and turns an override's text into a policy.
 */
#include "shell/render_policy.h"

#include <unistd.h>

#include <string_view>
#include <system_error>

namespace desk {

GpuRendering probe_gpu_rendering(const std::filesystem::path& dri_dir) {
  std::error_code error;
  // A missing or unreadable directory sets the error, which ends the loop and counts as no GPU,
  // without throwing.
  for (std::filesystem::directory_iterator it(dri_dir, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (std::string_view(name).starts_with("renderD") &&
        ::access(it->path().c_str(), R_OK | W_OK) == 0) {
      return GpuRendering::Available;
    }
  }
  return GpuRendering::Missing;
}

std::optional<Acceleration> acceleration_override(std::string_view value) {
  if (value == "never") return Acceleration::Never;
  if (value == "always") return Acceleration::Always;
  return std::nullopt;
}

}  // namespace desk

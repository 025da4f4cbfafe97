// Whether the web view should composite on the GPU. WebKit's accelerated
// compositing pays off with a GPU; without one it runs GL in software, which
// costs a fresh start hundreds of milliseconds before the first frame.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace desk {

enum class GpuRendering { Available, Missing };

// A GPU is usable when the DRM directory holds a render node ("renderD…")
// that this process may open for reading and writing.
[[nodiscard]] GpuRendering probe_gpu_rendering(const std::filesystem::path& dri_dir = "/dev/dri");

// TORVIN_DESK_ACCELERATION ("never" or "always") overrides the choice, so the
// two can be measured against each other on one machine; anything else
// leaves the choice to the probe.
enum class Acceleration { Never, Always };
[[nodiscard]] std::optional<Acceleration> acceleration_override(std::string_view value);

}  // namespace desk

// Whether the web view should composite on the GPU. WebKit's accelerated
// compositing pays off with a GPU; without one it runs GL in software, which
// costs a fresh start hundreds of milliseconds before the first frame.
#pragma once

#include <filesystem>

namespace desk {

enum class GpuRendering { Available, Missing };

// A GPU is usable when the DRM directory holds a render node ("renderD…")
// that this process may open for reading and writing.
[[nodiscard]] GpuRendering probe_gpu_rendering(const std::filesystem::path& dri_dir = "/dev/dri");

}  // namespace desk

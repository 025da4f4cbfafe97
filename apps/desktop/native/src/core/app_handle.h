// What a command body may ask of the application it runs in: the packaged
// resource directory and event delivery to the page. The window shell and the
// headless host each provide one; tests provide their own.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace desk {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // The application's resource directory, when it can be determined.
  [[nodiscard]] virtual std::optional<std::filesystem::path> resource_dir() const = 0;

  // Delivers an event to every window. Safe to call from any thread. It may
  // block while the receiver is behind, which is how a flooding producer is
  // slowed down; nothing is ever dropped or merged.
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
};

}  // namespace desk

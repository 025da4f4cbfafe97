// What a command body may ask of the application it runs in: the packaged
// resource directory and event delivery to the page. The window shell and the
// headless host each provide one; tests provide their own.
#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace desk {

// A desktop notification. One with the same `id` replaces the one before;
// a click on it brings the window forward and shows the terminal tab `tab`.
struct DesktopNotice {
  std::string id;
  std::string summary;
  std::string body;
  std::string tab;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // The application's resource directory, when it can be determined.
  [[nodiscard]] virtual std::optional<std::filesystem::path> resource_dir() const = 0;

  // Delivers an event to every window. Safe to call from any thread. It may
  // block while the receiver is behind, which is how a flooding producer is
  // slowed down; nothing is ever dropped or merged.
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;

  // The same, in a lane of its own (a terminal session's output goes in its
  // tab's): the receiver keeps each lane's events in order, and a producer
  // waits only while its own lane is behind, so one session's flood never
  // holds up another's echo. Without lanes, the same as `emit`.
  virtual void emit_in_lane(std::string_view lane, std::string_view event,
                            const nlohmann::ordered_json& payload) {
    (void)lane;
    emit(event, payload);
  }

  // How many bytes of events the receiver takes in at a time just now, in
  // the lane (empty: the unnamed one). A producer that chooses how much it
  // reads at once (a terminal pump) keeps its events within it, so that
  // little waits ahead of what comes next, such as the echo of a key. No
  // limit unless the receiver says so.
  [[nodiscard]] virtual std::size_t event_size_hint(std::string_view lane) const {
    (void)lane;
    return std::numeric_limits<std::size_t>::max();
  }

  // Shows a notification on the desktop, through the desktop's service under
  // the application's id. Safe to call from any thread; nothing without a
  // desktop.
  virtual void notify(const DesktopNotice& notice) { (void)notice; }
};

}  // namespace desk

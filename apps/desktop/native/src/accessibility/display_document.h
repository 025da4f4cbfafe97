// The desk's display document ("display.json" in its data directory): the
// page's zoom level and the user's choice for the terminal's screen-reader
// mode. Both survive a restart; neither belongs to the CLI.
#pragma once

#include <expected>
#include <optional>

#include "core/error.h"

namespace desk {

// Zoom levels the desk steps through, as the web view's zoom factor.
inline constexpr double kZoomLevels[] = {0.5, 0.67, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0};
inline constexpr double kDefaultZoom = 1.0;

enum class ZoomStep { In, Out, Reset };

// The next level from `current` (which need not be one of the levels).
[[nodiscard]] double step_zoom(double current, ZoomStep step);

struct DisplaySettings {
  double zoom = kDefaultZoom;
  // Unset until the user chooses: the desktop's own word decides meanwhile.
  std::optional<bool> screen_reader;
};

// A missing or damaged document, or values out of range, read as the defaults.
[[nodiscard]] DisplaySettings read_display_settings();

// Each replaces one value and keeps the other; writers in this process take
// turns, so neither loses the other's change.
[[nodiscard]] Result<> save_zoom(double zoom);
[[nodiscard]] Result<> save_screen_reader_choice(bool enabled);

// The zoom keys' save, for the GUI thread: the level is written by a thread
// of its own and the caller never waits for the disk (each write flushes
// twice). Keys pressed while a write runs are written once, as the last of
// them; a failed write leaves only this run zoomed.
void save_zoom_soon(double zoom);
// Waits until the last level asked for is written: the desk is quitting.
void finish_zoom_saves();

}  // namespace desk

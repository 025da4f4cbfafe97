// Whether the desktop reports a running screen reader: the accessibility
// bus's status (org.a11y.Status ScreenReaderEnabled on the session bus) or
// GNOME's setting (org.gnome.desktop.a11y.applications screen-reader-enabled).
// No session bus, no such service and no such schema all mean no. A bus is
// never started for the question, and a bus that does not answer within
// `limit` means no, then and for the rest of the process: the question holds
// up the commands queued behind it for no longer than that.
#pragma once

#include <chrono>

namespace desk {

inline constexpr std::chrono::milliseconds kDesktopQuestionLimit{500};

[[nodiscard]] bool desktop_screen_reader_running(std::chrono::milliseconds limit = kDesktopQuestionLimit);

}  // namespace desk

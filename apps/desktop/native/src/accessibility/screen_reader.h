// Whether the desktop reports a running screen reader: the accessibility
// bus's status (org.a11y.Status ScreenReaderEnabled on the session bus) or
// GNOME's setting (org.gnome.desktop.a11y.applications screen-reader-enabled).
// No session bus, no such service and no such schema all mean no.
#pragma once

namespace desk {

[[nodiscard]] bool desktop_screen_reader_running();

}  // namespace desk

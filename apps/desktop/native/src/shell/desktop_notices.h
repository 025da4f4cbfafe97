// Desktop notifications through GApplication, under the application's id so
// that the desktop groups them with the desk; a click on one runs the
// application's action "show-terminal-tab" with the tab's name.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/app_handle.h"

typedef struct _GApplication GApplication;

namespace desk {

inline constexpr const char* kShowTabAction = "show-terminal-tab";
// The event that tells the page to show a tab: {tab}.
inline constexpr const char* kShowTabEvent = "terminal-show-tab";

// Adds "app.show-terminal-tab" to `app`, once at its start-up; `on_click`
// gets the tab's name on the GUI thread.
void install_notice_action(GApplication* app, std::function<void(const std::string& tab)> on_click);

// The body as the notification server shows it: servers read a body as
// markup (tags, entities and links), whether or not they say so, so the
// program's text is escaped and shows as the characters it sent.
[[nodiscard]] std::string notice_body_markup(std::string_view text);

// GUI thread. A notice with the id of an earlier one replaces it.
void send_desktop_notice(GApplication* app, const DesktopNotice& notice);

}  // namespace desk

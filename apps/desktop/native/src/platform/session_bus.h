// Where the desktop session's D-Bus is, without starting one.
#pragma once

#include <string>

namespace desk {

// The session bus's address: DBUS_SESSION_BUS_ADDRESS, else the user's bus
// socket in XDG_RUNTIME_DIR, else the empty text. GIO left to find a bus on
// its own would start one for an X display (dbus-launch), and that bus would
// outlive the desk.
[[nodiscard]] std::string session_bus_address();

}  // namespace desk

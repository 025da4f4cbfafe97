// The desk's startup: the managed terminal state, the packaged configuration,
// the window shell, and the two ways a start can fail.
#pragma once

namespace desk {

// Exit statuses of a failed start.
inline constexpr int kWindowFailedStatus = 1;
inline constexpr int kConfigurationFailedStatus = 101;

// Starts the desk and ends the process when the application ends.
[[noreturn]] void run();

}  // namespace desk

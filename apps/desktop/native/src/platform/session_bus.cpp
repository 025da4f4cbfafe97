/*
 * Works out the bus address from the environment and one existence check, without connecting to
 * it.
 */
#include "platform/session_bus.h"

#include <cstdlib>
#include <filesystem>

namespace desk {

std::string session_bus_address() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return address;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return {};
  const std::filesystem::path bus = std::filesystem::path(runtime) / "bus";
  std::error_code ignored;
  // /run/user/1000 gives "unix:path=/run/user/1000/bus"; a failed check counts as absent instead
  // of throwing.
  return std::filesystem::exists(bus, ignored) ? "unix:path=" + bus.string() : std::string();
}

}  // namespace desk

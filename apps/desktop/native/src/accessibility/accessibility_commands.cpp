#include "accessibility/accessibility_commands.h"

#include "accessibility/display_document.h"
#include "accessibility/screen_reader.h"

namespace desk {

CommandResult get_screen_reader_mode() {
  // The user's own choice stands; the desktop is asked only without one.
  const DisplaySettings settings = read_display_settings();
  if (settings.screen_reader) return nlohmann::ordered_json(*settings.screen_reader);
  return nlohmann::ordered_json(desktop_screen_reader_running());
}

CommandResult set_screen_reader_mode(bool enabled) {
  DESK_TRY(save_screen_reader_choice(enabled));
  return nullptr;
}

}  // namespace desk

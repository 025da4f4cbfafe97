#include "assistant/assistant_commands.h"

namespace desk {

CommandResult get_assistant_profiles() { return not_implemented(); }
CommandResult save_assistant_profile(const nlohmann::json&) { return not_implemented(); }
CommandResult assistant_chat(const std::string&, const std::string&) { return not_implemented(); }

}  // namespace desk

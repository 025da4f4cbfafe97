// Assistant provider profiles, their keys, and the chat request.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "core/command_result.h"

namespace desk {

CommandResult get_assistant_profiles();
// profile: the page's save record, still undecoded (a JSON object).
CommandResult save_assistant_profile(const nlohmann::json& profile);
// Runs on a worker thread; may overlap any other command.
CommandResult assistant_chat(const std::string& message, const std::string& mode);

}  // namespace desk

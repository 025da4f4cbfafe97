// One chat-completions request for the assistant: built from the active
// profile, its key and (in agent mode) what the desk knows about the
// workspace and the CLI settings. No conversation is kept.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/http.h"
#include "workspace/workspace.h"

namespace desk {

// The fixed opening of every system message.
extern const std::string_view kAssistantPrompt;

// The request URL for an API base: trailing slashes dropped, then
// "/chat/completions" after a final "/v1", else "/v1/chat/completions".
[[nodiscard]] std::string chat_completions_url(std::string_view api_url);

// The prompt, and in "agent" mode (exactly) the workspace and settings blocks.
[[nodiscard]] std::string assistant_system_text(std::string_view mode);

// The most bytes of paths the workspace block carries: a sample for the
// model, and a bound on the request whatever the workspace holds.
inline constexpr std::size_t kMaxContextListingBytes = 32 * 1024;

// The blocks themselves, from their parts, for the agent mode. A listing
// that was cut, or that passes kMaxContextListingBytes, ends in a line that
// says so.
[[nodiscard]] std::string workspace_block(std::string_view cwd,
                                          const Result<WorkspaceListing>& listing);
[[nodiscard]] std::string settings_block(std::string_view summary);

// The compact request body, members in alphabetical order.
[[nodiscard]] std::string chat_request_body(std::string_view model, std::string_view system_text,
                                            std::string_view message);

// "401 Unauthorized"; a code without a standard phrase gets
// "<unknown status code>".
[[nodiscard]] std::string status_line(long status);

// The reply text from a response, or the error the page shows.
[[nodiscard]] std::expected<std::string, std::string> chat_reply(const HttpResponse& response);

// The request's bounds: a service that never answers must not hold the
// page's sending state for ever.
[[nodiscard]] HttpLimits chat_http_limits();

// The whole request, for the active profile.
[[nodiscard]] std::expected<std::string, std::string> run_assistant_chat(
    const std::string& message, const std::string& mode, const HttpLimits& limits);

}  // namespace desk

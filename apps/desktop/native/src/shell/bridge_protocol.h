// The text that crosses the bridge, and the checks made on it before anything
// runs. No GTK here: the window shell calls these, and tests call them
// directly.
//
//   page -> desk : {"cmd": "get_workspace_cwd", "args": {}}
//   desk -> page : {"ok": true, "value": "/home/u"} | {"ok": false, "error": "..."}
//   events       : __torvinDeskDeliver('[["terminal-output", {...}], ...]')
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/command_result.h"

namespace desk {

struct BridgeRequest {
  std::string cmd;
  nlohmann::json args;  // always an object
};

[[nodiscard]] std::expected<BridgeRequest, std::string> parse_bridge_message(std::string_view text);

// What a granted call is. Desk commands are not restricted further: a name
// that is not one of the 19 is the command runner's to reject.
enum class Operation {
  DeskCommand,
  EventListen,
  EventUnlisten,
  EventEmit,
  AppName,
  AppVersion,
  AppIdentifier,
};

// The permission grant of the main window's packaged page. Shell operations
// are named "plugin:<group>|<operation>"; everything outside the grant is
// refused with a text that names it.
[[nodiscard]] std::expected<Operation, std::string> check_grant(std::string_view cmd);

// Event names: letters, digits, '-', '/', ':' and '_', not empty.
[[nodiscard]] bool valid_event_name(std::string_view name);

// The reply for one call, {ok, value | error}, and the same as its text,
// every value encoded by the JSON library.
[[nodiscard]] nlohmann::ordered_json reply_value(const CommandResult& result);
[[nodiscard]] std::string reply_text(const CommandResult& result);

// Where the bridge script holds the answers the desk had ready for the start
// load's reads: an empty object, which the desk may replace.
inline constexpr std::string_view kStartAnswersSlot = "/* start answers */ {}";

// `script` (the bridge) with `answers`, {command: reply_value}, in its slot
// for the start answers; `script` unchanged when it has no such slot.
[[nodiscard]] std::string bridge_script_with_start_answers(std::string_view script,
                                                           const nlohmann::ordered_json& answers);

// One event as an entry of a delivery batch: ["name", payload].
[[nodiscard]] std::string event_entry(std::string_view event, const nlohmann::ordered_json& payload);

// The body of the async function that hands a batch to the page; it settles
// once the page has taken the batch in. The batch is the function's argument
// `batch`: a JSON text (delivery_batch) that the page parses; `lane` names
// the lane its events came in, so the page times each lane's batches apart.
inline constexpr std::string_view kDeliveryScript = "return window.__torvinDeskDeliver(batch, lane);";
inline constexpr const char* kDeliveryArgument = "batch";
inline constexpr const char* kDeliveryLaneArgument = "lane";

// The JSON array of a batch's comma-joined entries.
[[nodiscard]] std::string delivery_batch(std::string_view joined_entries);

// Where the page may come from: the packaged scheme, or in a development
// build the development server.
struct PageOrigin {
  std::string_view prefix;  // e.g. "torvin-desk://app/"
};

[[nodiscard]] bool is_page_uri(const PageOrigin& origin, std::string_view uri);

enum class NavigationKind { SameWindow, NewWindow };
enum class UserGesture { No, Yes };
enum class NavigationVerdict { Allow, OpenInBrowser, Refuse };

// The page may move only within itself and never opens a window; an http or
// https link that the user follows goes to the system's browser; anything
// else (javascript:, file:, data:, another scheme) is ignored.
[[nodiscard]] NavigationVerdict decide_navigation(const PageOrigin& origin, std::string_view uri,
                                                  NavigationKind kind, UserGesture gesture);

}  // namespace desk

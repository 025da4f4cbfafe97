/*
 * Turns the page's JSON text into a request that can be dispatched, and turns results and events
 * back into JSON text. A call goes through parse_bridge_message and then check_grant, which needs
 * the `cmd` that parsing has proved to be a string; its result leaves through reply_text. Events
 * take another path: event_entry encodes each one, and delivery_batch wraps the joined entries.
 * The functions keep no state between calls, and refusals come back as error texts for the page.
 */
#include "shell/bridge_protocol.h"

#include "platform/json_text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace desk {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kShellPrefix = "plugin:";

constexpr std::array<std::pair<std::string_view, Operation>, 6> kGrantedShellOperations{{
    {"event|listen", Operation::EventListen},
    {"event|unlisten", Operation::EventUnlisten},
    {"event|emit", Operation::EventEmit},
    {"app|name", Operation::AppName},
    {"app|version", Operation::AppVersion},
    {"app|identifier", Operation::AppIdentifier},
}};

std::string dump(const ordered_json& value) {
  // The replace handler writes U+FFFD for invalid UTF-8; the default one throws, so a stray byte
  // in a command's output would cost the whole reply.
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           // std::tolower is undefined for negative values, which bytes above 0x7F are where char
           // is signed; hence the casts.
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

}  // namespace

std::expected<BridgeRequest, std::string> parse_bridge_message(std::string_view text) {
  auto parsed = parse_json_text(text);
  if (!parsed && parsed.error().kind() == ErrorKind::Limit) {
    return std::unexpected(parsed.error().text());
  }
  // Only a limit error keeps its own text. Other parse failures become null here, so broken JSON
  // and a valid non-object such as `[1]` get the same refusal below.
  json message = parsed ? std::move(*parsed) : json();
  if (!message.is_object()) {
    return std::unexpected(std::string("a bridge message is a JSON object"));
  }
  const auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) {
    return std::unexpected(std::string("a bridge message needs a string `cmd`"));
  }
  BridgeRequest request{cmd->get<std::string>(), json::object()};
  const auto args = message.find("args");
  // Missing and null `args` both leave the empty object in place, so later code can look up keys
  // without testing the type.
  if (args != message.end() && !args->is_null()) {
    if (!args->is_object()) {
      return std::unexpected("invalid arguments for command `" + request.cmd +
                             "`: expected a JSON object");
    }
    request.args = std::move(*args);
  }
  return request;
}

std::expected<Operation, std::string> check_grant(std::string_view cmd) {
  // A name without the prefix passes even if no such command exists. `plugin:event|listen` is cut
  // to `event|listen`, which must match a table entry exactly, case included.
  if (!cmd.starts_with(kShellPrefix)) return Operation::DeskCommand;
  const std::string_view operation = cmd.substr(kShellPrefix.size());
  for (const auto& [name, granted] : kGrantedShellOperations) {
    if (name == operation) return granted;
  }
  return std::unexpected("operation `" + std::string(operation) +
                         "` is not allowed for the window `main`");
}

bool valid_event_name(std::string_view name) {
  // all_of is true for an empty range, so emptiness needs its own test.
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' ||
           c == '_';
  });
}

ordered_json reply_value(const CommandResult& result) {
  ordered_json reply;
  reply["ok"] = result.has_value();
  if (result) {
    reply["value"] = *result;
  } else {
    reply["error"] = result.error();
  }
  return reply;
}

std::string reply_text(const CommandResult& result) { return dump(reply_value(result)); }

std::string bridge_script_with_start_answers(std::string_view script, const ordered_json& answers) {
  std::string composed(script);
  const auto slot = composed.find(kStartAnswersSlot);
  // Without a slot the script goes back unchanged and the answers are dropped; with several, only
  // the first is filled.
  if (slot == std::string::npos) return composed;
  // JSON is an expression of the script's language; the library's text
  // escapes every string, so no value can end the literal early.
  composed.replace(slot, kStartAnswersSlot.size(), dump(answers));
  return composed;
}

std::string event_entry(std::string_view event, const ordered_json& payload) {
  return dump(ordered_json::array({event, payload}));
}

// The entries are neither parsed nor checked: `["a",1],["b",2]` becomes `[["a",1],["b",2]]`, and
// an empty text gives `[]`.
std::string delivery_batch(std::string_view joined_entries) {
  std::string batch;
  batch.reserve(joined_entries.size() + 2);
  batch += '[';
  batch += joined_entries;
  batch += ']';
  return batch;
}

bool is_page_uri(const PageOrigin& origin, std::string_view uri) {
  if (uri.starts_with(origin.prefix)) return true;
  // The bare origin without its closing slash is the same page.
  return !origin.prefix.empty() && origin.prefix.back() == '/' &&
         uri == origin.prefix.substr(0, origin.prefix.size() - 1);
}

NavigationVerdict decide_navigation(const PageOrigin& origin, std::string_view uri,
                                    NavigationKind kind, UserGesture gesture) {
  if (kind == NavigationKind::SameWindow && is_page_uri(origin, uri)) {
    return NavigationVerdict::Allow;
  }
  const bool web_link =
      starts_with_ignoring_case(uri, "http://") || starts_with_ignoring_case(uri, "https://");
  // The page's own address is excluded because its origin may itself be http, as with a
  // development server; such a link asking for a new window is refused, not sent to the browser.
  if (web_link && gesture == UserGesture::Yes && !is_page_uri(origin, uri)) {
    return NavigationVerdict::OpenInBrowser;
  }
  return NavigationVerdict::Refuse;
}

}  // namespace desk

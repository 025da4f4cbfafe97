/*
 * Keeps terminal settings as members of one JSON object on disk; the notification choice is read
 * from it once, then answered from memory.
 */
#include "terminal/terminal_settings.h"

#include "storage/paths.h"
#include "terminal/terminal_state.h"

namespace desk {
namespace {

std::filesystem::path terminal_document_path() { return desk_support_dir() / "terminal.json"; }

}  // namespace

json read_terminal_document() {
  auto document = read_json(terminal_document_path());
  return document && document->is_object() ? std::move(*document) : json::object();
}

Result<> write_terminal_member(std::string_view key, json value) {
  // An unreadable document comes back as an empty object, so the write below then stores this one
  // member only.
  json document = read_terminal_document();
  document[std::string(key)] = std::move(value);
  return write_json_atomic(terminal_document_path(), document);
}

bool notifications_enabled(TerminalAttention& attention) {
  if (auto known = attention.notifications()) return *known;
  bool enabled = true;
  const json document = read_terminal_document();
  // A missing or non-boolean member, such as 0, leaves the default of true.
  if (auto stored = document.find("notifications"); stored != document.end() && stored->is_boolean()) {
    enabled = stored->get<bool>();
  }
  // The default is kept too, so a later edit of the document alone goes unnoticed.
  attention.set_notifications(enabled);
  return enabled;
}

bool notifications_enabled(TerminalState& state) { return notifications_enabled(state.attention()); }

}  // namespace desk

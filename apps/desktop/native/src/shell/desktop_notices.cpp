/*
 * Shows a notice through GApplication and leads a click on it back to a callback. The notice
 * carries its tab's name as the target of an application action, and the handler connected to that
 * action passes the name on, so the action has to be on the same application before a click can
 * arrive.
 */
#include "shell/desktop_notices.h"

#include <gio/gio.h>

#include <memory>
#include <utility>

#include "shell/glib_ptr.h"
#include "shell/main_thread.h"

namespace desk {

void install_notice_action(GApplication* app, std::function<void(const std::string& tab)> on_click) {
  const auto action = adopt(g_simple_action_new(kShowTabAction, G_VARIANT_TYPE_STRING));
  // The signal connection owns this heap copy: the destroy notify below deletes it when the
  // closure goes, so it outlives this function.
  auto* handler = new std::function<void(const std::string&)>(std::move(on_click));
  g_signal_connect_data(
      action.get(), "activate",
      G_CALLBACK(+[](GSimpleAction*, GVariant* parameter, gpointer data) {
        if (parameter == nullptr || !g_variant_is_of_type(parameter, G_VARIANT_TYPE_STRING)) return;
        const std::string tab = g_variant_get_string(parameter, nullptr);
        guarded([&] { (*static_cast<std::function<void(const std::string&)>*>(data))(tab); });
      }),
      handler,
      +[](gpointer data, GClosure*) { delete static_cast<std::function<void(const std::string&)>*>(data); },
      GConnectFlags{});
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action.get()));
}

std::string notice_body_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        // One pass over the input keeps the added ampersands from being escaped again: "a<b & c"
        // becomes "a&lt;b &amp; c".
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void send_desktop_notice(GApplication* app, const DesktopNotice& notice) {
  if (app == nullptr) return;
  // The summary is plain text to every server; the body is read as markup.
  const auto note = adopt(g_notification_new(notice.summary.c_str()));
  g_notification_set_body(note.get(), notice_body_markup(notice.body).c_str());
  // Actions in the application's own map are addressed with the "app." prefix, though they are
  // added without it.
  const std::string action = std::string("app.") + kShowTabAction;
  g_notification_set_default_action_and_target_value(note.get(), action.c_str(),
                                                     g_variant_new_string(notice.tab.c_str()));
  g_application_send_notification(app, notice.id.c_str(), note.get());
}

}  // namespace desk

#include "shell/link_opener.h"

#include "platform/process.h"
#include "shell/glib_ptr.h"

namespace desk {

void open_in_default_browser(GtkWindow* parent, const char* uri) {
  GdkDisplay* display = parent != nullptr ? gtk_widget_get_display(GTK_WIDGET(parent))
                                          : gdk_display_get_default();
  if (display == nullptr) return;
  // GLib starts the handler with the desk's environment as it is now, so the
  // launch context takes back each variable the desk set for itself.
  GObjectPtr<GdkAppLaunchContext> context(gdk_display_get_app_launch_context(display));
  for (const auto& [name, original] : desk_only_variables()) {
    if (original) {
      g_app_launch_context_setenv(G_APP_LAUNCH_CONTEXT(context.get()), name.c_str(), original->c_str());
    } else {
      g_app_launch_context_unsetenv(G_APP_LAUNCH_CONTEXT(context.get()), name.c_str());
    }
  }
  gdk_app_launch_context_set_timestamp(context.get(), GDK_CURRENT_TIME);
  GError* failure = nullptr;
  g_app_info_launch_default_for_uri(uri, G_APP_LAUNCH_CONTEXT(context.get()), &failure);
  const GErrorPtr ignored(failure);
}

}  // namespace desk

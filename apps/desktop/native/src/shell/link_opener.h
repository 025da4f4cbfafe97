// Opening a web address in the user's default browser.
#pragma once

#include <gtk/gtk.h>

namespace desk {

// Starts the default handler of the address's scheme with the user's
// environment (platform/process.h): a browser first started from the desk
// must not draw with the desk's own font rules or inherit anything else the
// desk set for itself. Failures are silent: the link just does not open.
void open_in_default_browser(GtkWindow* parent, const char* uri);

}  // namespace desk

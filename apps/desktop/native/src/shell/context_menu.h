// The page's context menu. The page is the whole application: going back,
// forward or reloading would lose what it shows (the terminal's output, a
// running session's state), and downloading or opening links and images in
// new windows has no place in it. So the menu keeps what edits and copies.
#pragma once

#include <webkit2/webkit2.h>

namespace desk {

// Removes every item that is not an editing, spelling, copying or input
// item (the inspector stays where the build has developer tools), then the
// separators left at either end or next to one another.
void keep_editing_items(WebKitContextMenu* menu);

}  // namespace desk

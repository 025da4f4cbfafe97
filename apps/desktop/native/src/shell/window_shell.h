// The desk's application on GTK 3 + WebKitGTK: its one window, closing while
// the CLI maintains itself, and quitting. The menus (menus.h), the web view
// and its policies (web_view.h), the page's scheme (page_scheme.h) and the
// bridge to the command runner (bridge_host.h) are their own modules.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "shell/desk_config.h"
#include "shell/web_view.h"

namespace desk {

class TerminalState;

// Test and benchmark seams; a normal start passes none.
struct ShellHooks {
  // Called once the web view exists, before the page is loaded.
  std::function<void(WebKitWebView*)> on_view_created;
  // Served in place of every page file (with the same policy header).
  std::optional<std::string> replacement_document;
  // Another application id keeps a measuring run apart from a desk in use.
  std::optional<std::string> application_id;
};

// Runs the application until its last window closes or Quit is chosen, and
// returns its exit status. GTK must already be initialised.
int run_window_shell(const DeskConfig& config, TerminalState& terminal, Automation automation,
                     const ShellHooks& hooks = {});

// TORVIN_DESK_AUTOMATION=1 and nothing else turns automation on.
[[nodiscard]] Automation automation_from_environment();

}  // namespace desk

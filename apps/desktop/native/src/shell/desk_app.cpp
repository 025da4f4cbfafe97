#include "shell/desk_app.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "accessibility/display_document.h"
#include "build_config.h"
#include "cli/cli_install.h"
#include "shell/desk_config.h"
#include "shell/startup_log.h"
#include "shell/window_shell.h"
#include "storage/paths.h"
#include "terminal/terminal_session.h"
#include "terminal/terminal_state.h"

#ifndef TORVIN_DESK_DEV_SERVER
#define TORVIN_DESK_DEV_SERVER 0
#endif

namespace desk {
namespace {

[[noreturn]] void end_process(int status) {
  std::fflush(nullptr);
  // Command threads and terminal pumps may still be running; nothing of
  // theirs is torn down on the way out (the embedded session has been ended
  // once the window shell returned).
  _exit(status);
}

[[noreturn]] void fail_start(const std::string& description) {
  const std::string message = startup_failure_message(description);
  log_startup_error(message);
  std::fprintf(stderr, "%s\n", message.c_str());
  end_process(kWindowFailedStatus);
}

std::string display_failure() {
  const char* name = gdk_get_display_arg_name();
  if (name == nullptr) name = std::getenv("DISPLAY");
  std::string description = "cannot open display";
  if (name != nullptr && *name != '\0') {
    description += ": ";
    description += name;
  }
  return description;
}

}  // namespace

void run() {
  // Lives as long as the process: commands and pumps reach it until the end.
  static TerminalState terminal;

  // Before anything computes the data directory: without a home it would be
  // a folder of the current directory, and so would the startup log.
  if (auto missing = missing_home_text()) {
    std::fprintf(stderr, "Torvin Desk failed to start.\n\n%s\n", missing->c_str());
    end_process(kWindowFailedStatus);
  }

  const PageSource source = TORVIN_DESK_DEV_SERVER ? PageSource::DevServer : PageSource::Packaged;
  auto config = build_desk_config(source);
  if (!config) {
    std::fprintf(stderr, "Torvin Desk: the packaged configuration cannot be built: %s\n",
                 config.error().c_str());
    end_process(kConfigurationFailedStatus);
  }

  // The window's class (WM_CLASS) and the program name are the application
  // id, the desktop entry's name and StartupWMClass: a desktop then groups
  // the window with its launcher and shows the launcher's icon for it.
  // No application name is set: GDK would give it to its hidden client
  // leader window too, and tools that pick a window by its title ("Torvin
  // Desk") would find that one first.
  g_set_prgname(build::kAppId);

  // GtkApplication ends the process itself when no display opens, before the
  // failure could be recorded; check first.
  if (!gtk_init_check(nullptr, nullptr)) fail_start(display_failure());
  // GDK's start-up sets the class from the program name, capitalised.
  gdk_set_program_class(build::kAppId);

  const int status = run_window_shell(*config, terminal, automation_from_environment());
  end_session_at_quit(terminal);
  // An install of the CLI in progress ends with the desk; its temporary
  // folder is swept by the next install.
  end_cli_install_at_quit();
  // A zoom key pressed just before quitting is still remembered.
  finish_zoom_saves();
  end_process(status);
}

}  // namespace desk

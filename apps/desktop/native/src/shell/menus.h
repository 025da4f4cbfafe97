// The menu bar and the application actions behind its items. Only Quit, Full
// Screen, the zoom and the four views take keys: the other keys belong to the
// page, where the terminal needs them.
#pragma once

#include <gtk/gtk.h>

#include <string_view>

#include "accessibility/display_document.h"
#include "shell/desk_config.h"
#include "shell/glib_ptr.h"

typedef struct _WebKitWebView WebKitWebView;

namespace desk {

// What the items act on; the window shell answers, on the GUI thread.
class MenuTarget {
 public:
  // The window and its view while they live, null otherwise.
  virtual GtkWindow* menu_window() = 0;
  virtual WebKitWebView* menu_view() = 0;
  // Quit, held back while the CLI maintains itself.
  virtual void quit_when_safe() = 0;
  // The page shows the view of that id ("assistant", "terminal", …).
  virtual void show_view(std::string_view view) = 0;
  // The page's zoom, one level in or out, or back to its natural size.
  virtual void zoom(ZoomStep step) = 0;

 protected:
  ~MenuTarget() = default;
};

class Menus {
 public:
  // `target` outlives the menus.
  Menus(const AppIdentity& identity, MenuTarget& target) : identity_(identity), target_(target) {}

  // Adds the actions ("app.quit", "app.copy", …) and their keys to `app`;
  // once, at the application's start-up.
  void install_actions(GtkApplication* app);
  // The menu bar for `window` (not yet added to it). Every window shares one
  // menu model.
  [[nodiscard]] GtkWidget* create_menu_bar(GtkWidget* window);

 private:
  struct ActionSpec;
  GMenuModel* model();
  void show_about();
  void edit(const char* command);
  void toggle_fullscreen();
  void toggle_maximized();

  AppIdentity identity_;
  MenuTarget& target_;
  GObjectPtr<GMenu> model_;
};

}  // namespace desk

#include "shell/menus.h"

#include <webkit2/webkit2.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

namespace desk {

struct Menus::ActionSpec {
  const char* name;
  void (*run)(Menus&);
};

void Menus::install_actions(GtkApplication* app) {
  static constexpr ActionSpec kActions[] = {
      {"about", [](Menus& m) { m.show_about(); }},
      {"quit", [](Menus& m) { m.target_.quit_when_safe(); }},
      {"close-window",
       [](Menus& m) {
         if (GtkWindow* window = m.target_.menu_window()) gtk_window_close(window);
       }},
      {"undo", [](Menus& m) { m.edit(WEBKIT_EDITING_COMMAND_UNDO); }},
      {"redo", [](Menus& m) { m.edit(WEBKIT_EDITING_COMMAND_REDO); }},
      {"cut", [](Menus& m) { m.edit(WEBKIT_EDITING_COMMAND_CUT); }},
      {"copy", [](Menus& m) { m.edit(WEBKIT_EDITING_COMMAND_COPY); }},
      {"paste", [](Menus& m) { m.edit(WEBKIT_EDITING_COMMAND_PASTE); }},
      {"select-all", [](Menus& m) { m.edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); }},
      {"fullscreen", [](Menus& m) { m.toggle_fullscreen(); }},
      {"minimize",
       [](Menus& m) {
         if (GtkWindow* window = m.target_.menu_window()) gtk_window_iconify(window);
       }},
      {"zoom", [](Menus& m) { m.toggle_maximized(); }},
  };
  for (const ActionSpec& entry : kActions) {
    const auto action = adopt(g_simple_action_new(entry.name, nullptr));
    g_signal_connect(action.get(), "activate",
                     G_CALLBACK(+[](GSimpleAction* a, GVariant*, gpointer self) {
                       const char* name = g_action_get_name(G_ACTION(a));
                       for (const ActionSpec& s : kActions) {
                         if (std::strcmp(s.name, name) == 0) s.run(*static_cast<Menus*>(self));
                       }
                     }),
                     this);
    g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action.get()));
  }
  // Ctrl+C, Ctrl+V, Ctrl+W and the other editing keys belong to the page.
  // Ctrl+Q does too (an editor's or the terminal's own key there), so Quit
  // takes Ctrl+Shift+Q, as in the terminals of Linux desktops: a key meant
  // for the program must not end the desk and its session.
  const char* quit_keys[] = {"<Primary><Shift>q", nullptr};
  gtk_application_set_accels_for_action(app, "app.quit", quit_keys);
  const char* fullscreen_keys[] = {"F11", nullptr};
  gtk_application_set_accels_for_action(app, "app.fullscreen", fullscreen_keys);
}

GtkWidget* Menus::create_menu_bar(GtkWidget* window) {
  GtkWidget* menubar = gtk_menu_bar_new_from_model(model());
  // F10 belongs to the page as well: programs in the terminal quit or open
  // their own menus with it. GTK would take it to open the menu bar.
  g_object_set(gtk_widget_get_settings(window), "gtk-menu-bar-accel", "", nullptr);
  return menubar;
}

GMenuModel* Menus::model() {
  if (model_ != nullptr) return G_MENU_MODEL(model_.get());
  const std::string product(identity_.product_name);
  using Section = GObjectPtr<GMenu>;
  auto section = [](std::initializer_list<std::pair<std::string, const char*>> items) {
    Section s(g_menu_new());
    for (const auto& [label, action] : items) g_menu_append(s.get(), label.c_str(), action);
    return s;
  };
  auto submenu = [](GMenu* bar, const std::string& label, std::initializer_list<GMenu*> sections) {
    const auto menu = adopt(g_menu_new());
    for (GMenu* s : sections) g_menu_append_section(menu.get(), nullptr, G_MENU_MODEL(s));
    g_menu_append_submenu(bar, label.c_str(), G_MENU_MODEL(menu.get()));
  };
  model_.reset(g_menu_new());
  GMenu* bar = model_.get();
  submenu(bar, product,
          {section({{"About " + product, "app.about"}}).get(),
           section({{"Quit " + product, "app.quit"}}).get()});
  submenu(bar, "File", {section({{"Close Window", "app.close-window"}}).get()});
  submenu(bar, "Edit",
          {section({{"Undo", "app.undo"}, {"Redo", "app.redo"}}).get(),
           section({{"Cut", "app.cut"},
                    {"Copy", "app.copy"},
                    {"Paste", "app.paste"},
                    {"Select All", "app.select-all"}})
               .get()});
  submenu(bar, "View", {section({{"Toggle Full Screen", "app.fullscreen"}}).get()});
  submenu(bar, "Window", {section({{"Minimize", "app.minimize"}, {"Zoom", "app.zoom"}}).get()});
  submenu(bar, "Help", {section({{"About " + product, "app.about"}}).get()});
  return G_MENU_MODEL(bar);
}

void Menus::show_about() {
  const std::string product(identity_.product_name);
  const std::string version(identity_.version);
  const std::string description(identity_.description);
  const std::string authors(identity_.authors);
  const char* author_list[] = {authors.c_str(), nullptr};
  const GOwned<GList, g_list_free> icons(gtk_window_get_default_icon_list());
  gtk_show_about_dialog(target_.menu_window(), "program-name", product.c_str(), "version",
                        version.c_str(), "comments", description.c_str(), "authors", author_list,
                        "logo", icons ? icons->data : nullptr, nullptr);
}

void Menus::edit(const char* command) {
  if (WebKitWebView* view = target_.menu_view()) webkit_web_view_execute_editing_command(view, command);
}

void Menus::toggle_fullscreen() {
  GtkWindow* window = target_.menu_window();
  if (!window) return;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  const bool full = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN);
  full ? gtk_window_unfullscreen(window) : gtk_window_fullscreen(window);
}

void Menus::toggle_maximized() {
  GtkWindow* window = target_.menu_window();
  if (!window) return;
  gtk_window_is_maximized(window) ? gtk_window_unmaximize(window) : gtk_window_maximize(window);
}

}  // namespace desk

#include "shell/menus.h"

#include <webkit2/webkit2.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

namespace desk {

namespace {

// The page's four views in the rail's order, their menu captions and keys.
struct ViewItem {
  const char* view;
  const char* caption;
  const char* key;
};
constexpr ViewItem kViews[] = {
    {"assistant", "助手", "<Primary><Alt>1"},
    {"terminal", "终端", "<Primary><Alt>2"},
    {"settings", "设置", "<Primary><Alt>3"},
    {"workspace", "状态", "<Primary><Alt>4"},
};

}  // namespace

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
      {"zoom-in", [](Menus& m) { m.target_.zoom(ZoomStep::In); }},
      {"zoom-out", [](Menus& m) { m.target_.zoom(ZoomStep::Out); }},
      {"zoom-reset", [](Menus& m) { m.target_.zoom(ZoomStep::Reset); }},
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

  // The page's zoom takes the keys every terminal of a Linux desktop gives it:
  // a program in the terminal gets nothing for Ctrl+=, Ctrl+- or Ctrl+0.
  const char* zoom_in_keys[] = {"<Primary>equal", "<Primary>plus", "<Primary>KP_Add", nullptr};
  const char* zoom_out_keys[] = {"<Primary>minus", "<Primary>KP_Subtract", nullptr};
  const char* zoom_reset_keys[] = {"<Primary>0", "<Primary>KP_0", nullptr};
  gtk_application_set_accels_for_action(app, "app.zoom-in", zoom_in_keys);
  gtk_application_set_accels_for_action(app, "app.zoom-out", zoom_out_keys);
  gtk_application_set_accels_for_action(app, "app.zoom-reset", zoom_reset_keys);

  // The views: Ctrl+Alt+1 to 4. A terminal sends Ctrl+2 to 8 as control
  // bytes (Ctrl+2 is NUL, the mark of editors whose Ctrl+Space an input
  // method takes; Ctrl+3 is Escape, Ctrl+4 the quit signal's key), Ctrl+Shift+2
  // is NUL too, and Alt+1 to 9 switch the terminal's tabs. Ctrl+Alt+digit
  // would send Escape and the digit, which Escape then the digit still does.
  const auto show_view = adopt(g_simple_action_new("show-view", G_VARIANT_TYPE_STRING));
  g_signal_connect(show_view.get(), "activate",
                   G_CALLBACK(+[](GSimpleAction*, GVariant* view, gpointer self) {
                     static_cast<Menus*>(self)->target_.show_view(g_variant_get_string(view, nullptr));
                   }),
                   this);
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(show_view.get()));
  for (const auto& [view, caption, key] : kViews) {
    const std::string action = "app.show-view::" + std::string(view);
    const char* keys[] = {key, nullptr};
    gtk_application_set_accels_for_action(app, action.c_str(), keys);
  }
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
  const auto views = adopt(g_menu_new());
  for (const auto& item : kViews) {
    g_menu_append(views.get(), item.caption, ("app.show-view::" + std::string(item.view)).c_str());
  }
  submenu(bar, "View",
          {views.get(),
           section({{"放大", "app.zoom-in"}, {"缩小", "app.zoom-out"}, {"实际大小", "app.zoom-reset"}}).get(),
           section({{"Toggle Full Screen", "app.fullscreen"}}).get()});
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

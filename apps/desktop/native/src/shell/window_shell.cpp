#include "shell/window_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>

#include "accessibility/display_document.h"
#include "build_config.h"
#include "shell/bridge_host.h"
#include "shell/desktop_notices.h"
#include "shell/glib_ptr.h"
#include "shell/menus.h"
#include "shell/page_fonts.h"
#include "shell/page_scheme.h"
#include "shell/page_table.h"
#include "shell/web_view.h"
#include "storage/paths.h"
#include "terminal/terminal_state.h"

namespace desk {
namespace {

class WindowShell final : public CommandObserver, public MenuTarget, public WebViewHost {
 public:
  WindowShell(const DeskConfig& config, TerminalState& terminal, Automation automation,
              const ShellHooks& hooks)
      : config_(config),
        automation_(automation),
        hooks_(hooks),
        terminal_(terminal),
        bridge_(config_, terminal, *this),
        menus_(config_.identity, *this) {}

  int run() {
    const auto flags = automation_ == Automation::On ? G_APPLICATION_NON_UNIQUE
                                                     : G_APPLICATION_DEFAULT_FLAGS;
    const std::string id = hooks_.application_id.value_or(std::string(config_.identity.identifier));
    app_.reset(gtk_application_new(id.c_str(), flags));
    g_signal_connect(app_.get(), "startup", G_CALLBACK(+[](GApplication*, gpointer self) {
                       static_cast<WindowShell*>(self)->on_startup();
                     }),
                     this);
    g_signal_connect(app_.get(), "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                       static_cast<WindowShell*>(self)->on_activate();
                     }),
                     this);
    // The desk takes no arguments: GApplication sees only the program name.
    char program[] = "torvin-desk";
    char* argv[] = {program, nullptr};
    // The end of the user's session (or a plain kill) asks to quit the way
    // the Quit item does, so a running doctor, repair or update is not cut
    // off either.
    for (int signal_number : {SIGTERM, SIGHUP, SIGINT}) {
      g_unix_signal_add(signal_number, +[](gpointer self) -> gboolean {
        static_cast<WindowShell*>(self)->quit_when_safe();
        return G_SOURCE_CONTINUE;
      }, this);
    }
    const int status = g_application_run(G_APPLICATION(app_.get()), 1, argv);
    return status;
  }

 private:
  // ---- Application and window ---------------------------------------------

  void on_startup() {
    // Only the first instance gets here: a second start hands over and ends.
    // A stand-in page (a measuring seam) asks for nothing.
    if (!hooks_.replacement_document) bridge_.run_start_reads();
    menus_.install_actions(app_.get());
    // A click on a tab's notification brings the window forward on that tab.
    install_notice_action(G_APPLICATION(app_.get()), [this](const std::string& tab) {
      if (window_ != nullptr) gtk_window_present(GTK_WINDOW(window_));
      bridge_.emit(kShowTabEvent, nlohmann::ordered_json{{"tab", tab}});
    });
    install_icon();
  }

  void on_activate() {
    // A second launch lands here in the first desk: bring its window forward
    // (also one hidden while a maintenance run finishes, which then stays).
    if (window_ != nullptr) {
      quit_when_maintenance_ends_ = false;
      gtk_window_present(GTK_WINDOW(window_));
      return;
    }
    create_window();
  }

  void create_window() {
    context_ = create_web_context(
        {PageScheme{config_.content_security_policy, hooks_.replacement_document}, automation_,
         std::string(config_.identity.product_name)},
        *this);
    const auto content = adopt(webkit_user_content_manager_new());
    bridge_.install(content.get());
    view_owner_ = create_web_view(context_.get(), content.get(), automation_, config_.origin, *this);
    view_ = view_owner_.get();
    // The zoom the user left the page at last time.
    webkit_web_view_set_zoom_level(view_, read_display_settings().zoom);
    bridge_.attach(view_);
    if (hooks_.on_view_created) hooks_.on_view_created(view_);

    window_ = gtk_application_window_new(app_.get());
    gtk_window_set_title(GTK_WINDOW(window_), std::string(config_.window.title).c_str());
    gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
    g_signal_connect(window_, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       return static_cast<WindowShell*>(self)->hold_close_for_maintenance();
                     }),
                     this);
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       static_cast<WindowShell*>(self)->on_window_destroyed();
                     }),
                     this);
    // The user looks at a tab only while the window has the keyboard.
    terminal_.attention().set_window_active(false);
    g_signal_connect(window_, "notify::is-active", G_CALLBACK(+[](GObject* window, GParamSpec*, gpointer self) {
                       static_cast<WindowShell*>(self)->terminal_.attention().set_window_active(
                           gtk_window_is_active(GTK_WINDOW(window)));
                     }),
                     this);

    GtkWidget* menubar = menus_.create_menu_bar(window_);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(box), menubar, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view_), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window_), box);

    // The sizes are the page's: the menu bar comes on top of them.
    gtk_widget_set_size_request(GTK_WIDGET(view_), config_.window.min_width,
                                config_.window.min_height);
    int menubar_height = 0;
    gtk_widget_show_all(menubar);
    gtk_widget_get_preferred_height(menubar, nullptr, &menubar_height);
    gtk_window_set_default_size(GTK_WINDOW(window_), config_.window.width,
                                config_.window.height + menubar_height);

    webkit_web_view_load_uri(view_, config_.page_url.c_str());
    gtk_widget_show_all(window_);
    gtk_widget_grab_focus(GTK_WIDGET(view_));
  }

  // ---- Closing while the CLI maintains itself -------------------------------
  // doctor, repair and update may be rewriting the CLI's installation: ending
  // the desk would end the CLI on its next write and could leave it half
  // installed. Closing the window or choosing Quit then hides the window and
  // keeps the process until the run has ended; then the desk quits.

  static bool is_maintenance(std::string_view cmd) {
    return cmd == "run_torvin_doctor" || cmd == "run_torvin_repair" || cmd == "run_torvin_update";
  }

  void command_started(std::string_view cmd) override {
    if (is_maintenance(cmd)) maintenance_started();
  }

  void command_finished(std::string_view cmd) override {
    if (is_maintenance(cmd)) maintenance_ended();
  }

  // The window's close button and File > Close Window: TRUE keeps it open.
  gboolean hold_close_for_maintenance() {
    if (maintenance_runs_ == 0) return FALSE;
    quit_when_safe();
    return TRUE;
  }

  void maintenance_started() {
    // The session manager is asked to hold a logout back meanwhile.
    if (maintenance_runs_++ == 0 && app_ != nullptr) {
      logout_inhibit_ = gtk_application_inhibit(
          app_.get(), window_ ? GTK_WINDOW(window_) : nullptr, GTK_APPLICATION_INHIBIT_LOGOUT,
          "torvin 正在运行 doctor、repair 或 update");
    }
  }

  void maintenance_ended() {
    if (maintenance_runs_ > 0) --maintenance_runs_;
    if (maintenance_runs_ == 0 && logout_inhibit_ != 0) {
      gtk_application_uninhibit(app_.get(), logout_inhibit_);
      logout_inhibit_ = 0;
    }
    if (maintenance_runs_ == 0 && quit_when_maintenance_ends_) {
      g_application_quit(G_APPLICATION(app_.get()));
    }
  }

  void on_window_destroyed() {
    terminal_.attention().set_window_active(false);
    window_ = nullptr;
    view_ = nullptr;
    bridge_.detach();
  }

  void install_icon() {
    const std::string_view png = page_table::window_icon_png();
    if (png.empty()) return;
    const auto loader = adopt(gdk_pixbuf_loader_new());
    if (gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png.data()),
                                png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader.get(), nullptr)) {
      if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader.get())) {
        gtk_window_set_default_icon(icon);
      }
    } else {
      gdk_pixbuf_loader_close(loader.get(), nullptr);
    }
  }

  // ---- What the menus and the view ask of the window ---------------------------

  GtkWindow* menu_window() override { return window_ ? GTK_WINDOW(window_) : nullptr; }
  WebKitWebView* menu_view() override { return view_; }
  void quit_when_safe() override {
    if (maintenance_runs_ > 0 && window_ != nullptr) {
      gtk_widget_hide(window_);
      quit_when_maintenance_ends_ = true;
      return;
    }
    g_application_quit(G_APPLICATION(app_.get()));
  }

  void show_view(std::string_view view) override {
    bridge_.emit("show-view", nlohmann::ordered_json(view));
  }

  void zoom(ZoomStep step) override {
    if (!view_) return;
    const double level = step_zoom(webkit_web_view_get_zoom_level(view_), step);
    webkit_web_view_set_zoom_level(view_, level);
    // Remembered for the next start, off the GUI thread.
    save_zoom_soon(level);
  }

  GtkWindow* view_window() override { return menu_window(); }
  WebKitWebView* automated_view() override { return view_; }
  void web_process_gone() override {
    bridge_.page_gone();
    if (view_) webkit_web_view_load_uri(view_, config_.page_url.c_str());
  }

  DeskConfig config_;
  Automation automation_;
  ShellHooks hooks_;
  TerminalState& terminal_;
  BridgeHost bridge_;
  GObjectPtr<GtkApplication> app_;
  GObjectPtr<WebKitWebContext> context_;
  GObjectPtr<WebKitWebView> view_owner_;
  Menus menus_;
  GtkWidget* window_ = nullptr;  // while it lives
  WebKitWebView* view_ = nullptr;  // while its window lives
  int maintenance_runs_ = 0;  // main thread only
  bool quit_when_maintenance_ends_ = false;
  guint logout_inhibit_ = 0;
};

}  // namespace

Automation automation_from_environment() {
  if (!build::kAutomationBuiltIn) return Automation::Off;
  const char* value = std::getenv("TORVIN_DESK_AUTOMATION");
  return value != nullptr && std::string_view(value) == "1" ? Automation::On : Automation::Off;
}

int run_window_shell(const DeskConfig& config, TerminalState& terminal, Automation automation,
                     const ShellHooks& hooks) {
  // Before any thread of the shell reads the environment, and before the web
  // process that reads the configuration starts. Without it the page only
  // draws later: the same fonts, found slowly.
  (void)install_page_font_configuration(desk_support_dir());
  // Never destroyed: the terminal's pump threads may still emit through it
  // while the process ends.
  auto* shell = new WindowShell(config, terminal, automation, hooks);
  return shell->run();
}

}  // namespace desk

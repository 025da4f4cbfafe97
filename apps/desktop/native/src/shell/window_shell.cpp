#include "shell/window_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "build_config.h"
#include "shell/bridge_host.h"
#include "shell/bridge_protocol.h"
#include "shell/context_menu.h"
#include "shell/glib_ptr.h"
#include "shell/main_thread.h"
#include "shell/page_fonts.h"
#include "shell/page_scheme.h"
#include "shell/page_table.h"
#include "shell/render_policy.h"
#include "storage/paths.h"

namespace desk {
namespace {

// How much memory the web process may keep before it releases what it can,
// and how often it looks (see create_web_context).
constexpr guint kWebProcessMemoryLimitMB = 100;
constexpr gdouble kMemoryPollSeconds = 5;

class WindowShell final : public CommandObserver {
 public:
  WindowShell(const DeskConfig& config, TerminalState& terminal, Automation automation,
              const ShellHooks& hooks)
      : config_(config), automation_(automation), hooks_(hooks), bridge_(config_, terminal, *this) {}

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
    install_actions();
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
    create_web_context();
    create_web_view();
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

    GtkWidget* menubar = gtk_menu_bar_new_from_model(G_MENU_MODEL(menu_model()));
    // F10 belongs to the page as well: programs in the terminal quit or open
    // their own menus with it. GTK would take it to open the menu bar.
    g_object_set(gtk_widget_get_settings(window_), "gtk-menu-bar-accel", "", nullptr);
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

  void quit_when_safe() {
    if (maintenance_runs_ > 0 && window_ != nullptr) {
      gtk_widget_hide(window_);
      quit_when_maintenance_ends_ = true;
      return;
    }
    g_application_quit(G_APPLICATION(app_.get()));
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

  // ---- Menu -----------------------------------------------------------------

  struct ActionSpec {
    const char* name;
    void (*run)(WindowShell&);
  };

  void install_actions() {
    static constexpr ActionSpec kActions[] = {
        {"about", [](WindowShell& s) { s.show_about(); }},
        {"quit", [](WindowShell& s) { s.quit_when_safe(); }},
        {"close-window",
         [](WindowShell& s) {
           if (s.window_) gtk_window_close(GTK_WINDOW(s.window_));
         }},
        {"undo", [](WindowShell& s) { s.edit(WEBKIT_EDITING_COMMAND_UNDO); }},
        {"redo", [](WindowShell& s) { s.edit(WEBKIT_EDITING_COMMAND_REDO); }},
        {"cut", [](WindowShell& s) { s.edit(WEBKIT_EDITING_COMMAND_CUT); }},
        {"copy", [](WindowShell& s) { s.edit(WEBKIT_EDITING_COMMAND_COPY); }},
        {"paste", [](WindowShell& s) { s.edit(WEBKIT_EDITING_COMMAND_PASTE); }},
        {"select-all", [](WindowShell& s) { s.edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); }},
        {"fullscreen", [](WindowShell& s) { s.toggle_fullscreen(); }},
        {"minimize",
         [](WindowShell& s) {
           if (s.window_) gtk_window_iconify(GTK_WINDOW(s.window_));
         }},
        {"zoom", [](WindowShell& s) { s.toggle_maximized(); }},
    };
    for (const ActionSpec& entry : kActions) {
      const auto action = adopt(g_simple_action_new(entry.name, nullptr));
      g_signal_connect(action.get(), "activate",
                       G_CALLBACK(+[](GSimpleAction* a, GVariant*, gpointer self) {
                         const char* name = g_action_get_name(G_ACTION(a));
                         for (const ActionSpec& s : kActions) {
                           if (std::strcmp(s.name, name) == 0) s.run(*static_cast<WindowShell*>(self));
                         }
                       }),
                       this);
      g_action_map_add_action(G_ACTION_MAP(app_.get()), G_ACTION(action.get()));
    }
    // Only Quit and Full Screen get keys: Ctrl+C, Ctrl+V, Ctrl+W and the other
    // editing keys belong to the page, where the terminal needs them. Ctrl+Q
    // does too (an editor's or the terminal's own key there), so Quit takes
    // Ctrl+Shift+Q, as in the terminals of Linux desktops: a key meant for
    // the program must not end the desk and its session.
    const char* quit_keys[] = {"<Primary><Shift>q", nullptr};
    gtk_application_set_accels_for_action(app_.get(), "app.quit", quit_keys);
    const char* fullscreen_keys[] = {"F11", nullptr};
    gtk_application_set_accels_for_action(app_.get(), "app.fullscreen", fullscreen_keys);
  }

  GMenu* menu_model() {
    if (menu_ != nullptr) return menu_.get();
    const std::string product(config_.identity.product_name);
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
    menu_.reset(g_menu_new());
    GMenu* bar = menu_.get();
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
    return bar;
  }

  void show_about() {
    const std::string product(config_.identity.product_name);
    const std::string version(config_.identity.version);
    const std::string description(config_.identity.description);
    const std::string authors(config_.identity.authors);
    const char* author_list[] = {authors.c_str(), nullptr};
    const GOwned<GList, g_list_free> icons(gtk_window_get_default_icon_list());
    gtk_show_about_dialog(window_ ? GTK_WINDOW(window_) : nullptr, "program-name", product.c_str(),
                          "version", version.c_str(), "comments", description.c_str(), "authors",
                          author_list, "logo", icons ? icons->data : nullptr, nullptr);
  }

  void edit(const char* command) {
    if (view_) webkit_web_view_execute_editing_command(view_, command);
  }

  void toggle_fullscreen() {
    if (!window_) return;
    GdkWindow* gdk = gtk_widget_get_window(window_);
    const bool full = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN);
    full ? gtk_window_unfullscreen(GTK_WINDOW(window_)) : gtk_window_fullscreen(GTK_WINDOW(window_));
  }

  void toggle_maximized() {
    if (!window_) return;
    gtk_window_is_maximized(GTK_WINDOW(window_)) ? gtk_window_unmaximize(GTK_WINDOW(window_))
                                                  : gtk_window_maximize(GTK_WINDOW(window_));
  }

  // ---- Web context and view -------------------------------------------------

  void create_web_context() {
    // The page keeps nothing between runs, so WebKit keeps no browsing data
    // on disk either: the desk's data stays in its one data directory.
    const auto data = adopt(webkit_website_data_manager_new_ephemeral());
    // The web process gives back what the page no longer holds (collected
    // script objects, font and glyph caches, free allocator pages) once its
    // own memory passes a third of 100 MB, checked every 5 s. Left to
    // WebKit's defaults (a limit from the machine's memory, checked every
    // 30 s) it never does for one page: the terminal with 1,000 lines then
    // keeps about 14 MB more, and the CJK font's pages stay mapped.
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(pressure, kWebProcessMemoryLimitMB);
    webkit_memory_pressure_settings_set_poll_interval(pressure, kMemoryPollSeconds);
    context_.reset(WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager",
                                                   data.get(), "memory-pressure-settings", pressure,
                                                   nullptr)));
    webkit_memory_pressure_settings_free(pressure);
    WebKitWebContext* context = context_.get();
    // One local page served from memory: no cache of earlier pages or
    // resources is ever used again, so none is kept.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    register_page_scheme(context, PageScheme{config_.content_security_policy,
                                             hooks_.replacement_document});
    if (automation_ == Automation::On) {
      webkit_web_context_set_automation_allowed(context, TRUE);
      g_signal_connect(context, "automation-started",
                       G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session,
                                      gpointer self) {
                         static_cast<WindowShell*>(self)->on_automation_started(session);
                       }),
                       this);
    }
  }

  void create_web_view() {
    const auto content = adopt(webkit_user_content_manager_new());
    bridge_.install(content.get());

    const auto settings = adopt(webkit_settings_new_with_settings(
        "enable-developer-extras", build::kDeveloperTools ? TRUE : FALSE,
        "javascript-can-open-windows-automatically", FALSE,
        "javascript-can-access-clipboard", FALSE,
        "allow-file-access-from-file-urls", FALSE,
        "allow-universal-access-from-file-urls", FALSE,
        "enable-back-forward-navigation-gestures", FALSE,
        // What the page never uses is not set up: it plays no media and keeps
        // nothing in browser storage. (WebGL stays where there is a GPU: the
        // terminal draws with it there.)
        "enable-media", FALSE, "enable-webaudio", FALSE, "enable-mediasource", FALSE,
        "enable-media-stream", FALSE, "enable-encrypted-media", FALSE,
        "enable-html5-database", FALSE, "enable-html5-local-storage", FALSE,
        "enable-page-cache", FALSE, "enable-site-specific-quirks", FALSE, nullptr));
    const GpuRendering gpu = probe_gpu_rendering();
    if (gpu == GpuRendering::Missing) {
      // WebGL without a GPU runs in software: the terminal then draws at a
      // fifth of its DOM renderer's rate and the web process maps the
      // software GL driver (about 36 MB). The page cannot see this for itself,
      // as WebKit masks the GPU's name, so WebGL is simply not offered.
      webkit_settings_set_enable_webgl(settings.get(), FALSE);
    }
    const char* forced = std::getenv("TORVIN_DESK_ACCELERATION");
    if (const auto policy = acceleration_override(forced ? forced : "")) {
      webkit_settings_set_hardware_acceleration_policy(
          settings.get(), *policy == Acceleration::Never ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER
                                                         : WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
    } else if (automation_ == Automation::Off && gpu == GpuRendering::Missing) {
      // Without a GPU the page paints sooner drawn directly than composited in
      // software GL; with one, WebKit's own choice stands. Under automation
      // the default stays too: WebKit's automation screenshots never answer
      // from a view that does not composite.
      webkit_settings_set_hardware_acceleration_policy(settings.get(),
                                                       WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }

    // The shell keeps its own reference to the view for its whole life,
    // beside the window's.
    view_owner_ = adopt(WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "user-content-manager", content.get(),
        "settings", settings.get(), "is-controlled-by-automation",
        automation_ == Automation::On ? TRUE : FALSE, nullptr))));
    WebKitWebView* view = view_owner_.get();

    g_signal_connect(view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer self) -> gboolean {
                       auto* shell = static_cast<WindowShell*>(self);
                       const auto decided = guarded(
                           [&] { return std::optional(shell->decide_policy(decision, type)); });
                       if (decided) return *decided;
                       // A navigation that could not be judged is not taken.
                       webkit_policy_decision_ignore(decision);
                       return TRUE;
                     }),
                     this);
    // The context menu edits and copies; it never navigates the page away.
    g_signal_connect(view, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                    WebKitHitTestResult*, gpointer) -> gboolean {
                       keep_editing_items(menu);
                       return webkit_context_menu_get_n_items(menu) == 0;  // nothing to show
                     }),
                     nullptr);
    // New windows are never made; a link that asks for one was handled above.
    g_signal_connect(view, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                       return nullptr;
                     }),
                     nullptr);
    // A request to close the view (WebDriver ending its session does this)
    // closes the window the way its close button does, so the desk quits by
    // itself instead of waiting to be killed by whoever asked.
    g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                       auto* shell = static_cast<WindowShell*>(self);
                       if (shell->window_) gtk_window_close(GTK_WINDOW(shell->window_));
                     }),
                     this);
    bridge_.attach(view);
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
                       static_cast<WindowShell*>(self)->on_web_process_gone();
                     }),
                     this);
    view_ = view;
  }

  void on_automation_started(WebKitAutomationSession* session) {
    const std::string product(config_.identity.product_name);
    const GOwned<WebKitApplicationInfo, webkit_application_info_unref> info(
        webkit_application_info_new());
    webkit_application_info_set_name(info.get(), product.c_str());
    webkit_automation_session_set_application_info(session, info.get());
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                       return static_cast<WindowShell*>(self)->view_;
                     }),
                     this);
  }

  void on_web_process_gone() {
    bridge_.page_gone();
    if (view_) webkit_web_view_load_uri(view_, config_.page_url.c_str());
  }

  // ---- Navigation ------------------------------------------------------------

  gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      // Nothing is downloaded: a response the view cannot show is dropped.
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const auto kind = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? NavigationKind::NewWindow
                                                                           : NavigationKind::SameWindow;
    // Only the user's own click counts: a page script calling click() on a
    // link is also a followed link, but no gesture.
    const bool followed = webkit_navigation_action_is_user_gesture(action);
    switch (decide_navigation(config_.origin, uri ? uri : "", kind,
                              followed ? UserGesture::Yes : UserGesture::No)) {
      case NavigationVerdict::Allow:
        webkit_policy_decision_use(decision);
        return TRUE;
      case NavigationVerdict::OpenInBrowser:
        open_in_browser(uri);
        break;
      case NavigationVerdict::Refuse:
        break;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  void open_in_browser(const char* uri) {
    // Nothing to tell the page when it fails: the link just does not open.
    GError* failure = nullptr;
    gtk_show_uri_on_window(window_ ? GTK_WINDOW(window_) : nullptr, uri, GDK_CURRENT_TIME, &failure);
    const GErrorPtr ignored(failure);
  }

  DeskConfig config_;
  Automation automation_;
  ShellHooks hooks_;
  BridgeHost bridge_;
  GObjectPtr<GtkApplication> app_;
  GObjectPtr<WebKitWebContext> context_;
  GObjectPtr<WebKitWebView> view_owner_;
  GObjectPtr<GMenu> menu_;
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

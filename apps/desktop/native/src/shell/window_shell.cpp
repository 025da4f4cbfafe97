#include "shell/window_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "build_config.h"
#include "core/app_handle.h"
#include "host/command_runner.h"
#include "platform/dirs.h"
#include "shell/bridge_protocol.h"
#include "shell/event_channel.h"
#include "shell/page_assets.h"
#include "shell/page_table.h"
#include "shell/render_policy.h"

namespace desk {
namespace {

constexpr const char* kMessageHandler = "torvinDesk";

// Runs one piece of a GTK or WebKit callback. An exception must not unwind
// through the C libraries' frames (that ends the process); the piece that
// threw is simply left undone.
template <typename Fn>
auto guarded(Fn&& fn, decltype(fn()) fallback = {}) noexcept -> decltype(fn()) {
  try {
    return fn();
  } catch (...) {
    return fallback;
  }
}

template <typename Fn>
  requires std::is_void_v<decltype(std::declval<Fn>()())>
void guarded(Fn&& fn) noexcept {
  try {
    fn();
  } catch (...) {
  }
}

// Output that may be on its way to the page at once. Everything pending
// stands between a key and its echo during a flood, but with too little the
// widget waits between batches (a fixed 256 KiB reached a third of the
// widget's own rate, 1 MiB all of it; following the widget with 40 ms of
// work cut the echo under a flood eightfold but the rate to a third). So the
// credit follows the widget: what it parses in 100 ms, at most 1 MiB.
constexpr std::size_t kEventCredit = 1024 * 1024;
constexpr std::chrono::milliseconds kEventLatency{100};

// Runs `fn` once on the GTK main thread. Safe from any thread; never runs
// `fn` inline, so a caller on the main thread is not re-entered.
void on_main_thread(std::function<void()> fn) {
  auto* task = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        guarded([data] { (*static_cast<std::function<void()>*>(data))(); });
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// One call of the page waiting for its answer. The reply value must be made
// in the message's own script context: the desk creates no context of its own.
struct PendingReply {
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

// The application handle the command bodies see: resources from the
// application's resource directory, events through the flow-controlled channel.
class WindowAppHandle final : public AppHandle {
 public:
  explicit WindowAppHandle(EventChannel& channel) : channel_(channel) {}

  std::optional<std::filesystem::path> resource_dir() const override { return app_resource_dir(); }

  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    channel_.emit(event, payload);
  }

 private:
  EventChannel& channel_;
};

class WindowShell {
 public:
  WindowShell(const DeskConfig& config, TerminalState& terminal, Automation automation,
              const ShellHooks& hooks)
      : config_(config),
        automation_(automation),
        hooks_(hooks),
        channel_([this] { on_main_thread([this] { flush_events(); }); }, kEventCredit, 2, kEventLatency),
        app_handle_(channel_),
        runner_(CommandContext{app_handle_, terminal}) {}

  int run() {
    const auto flags = automation_ == Automation::On ? G_APPLICATION_NON_UNIQUE
                                                     : G_APPLICATION_DEFAULT_FLAGS;
    const std::string id = hooks_.application_id.value_or(std::string(config_.identity.identifier));
    app_ = gtk_application_new(id.c_str(), flags);
    g_signal_connect(app_, "startup", G_CALLBACK(+[](GApplication*, gpointer self) {
                       static_cast<WindowShell*>(self)->on_startup();
                     }),
                     this);
    g_signal_connect(app_, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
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
    const int status = g_application_run(G_APPLICATION(app_), 1, argv);
    return status;
  }

 private:
  // ---- Application and window ---------------------------------------------

  void on_startup() {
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
    WebKitWebContext* context = create_web_context();
    view_ = create_web_view(context);
    if (hooks_.on_view_created) hooks_.on_view_created(view_);

    window_ = gtk_application_window_new(app_);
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
    g_application_quit(G_APPLICATION(app_));
  }

  void maintenance_started() {
    // The session manager is asked to hold a logout back meanwhile.
    if (maintenance_runs_++ == 0 && app_ != nullptr) {
      logout_inhibit_ = gtk_application_inhibit(
          app_, window_ ? GTK_WINDOW(window_) : nullptr, GTK_APPLICATION_INHIBIT_LOGOUT,
          "torvin 正在运行 doctor、repair 或 update");
    }
  }

  void maintenance_ended() {
    if (maintenance_runs_ > 0) --maintenance_runs_;
    if (maintenance_runs_ == 0 && logout_inhibit_ != 0) {
      gtk_application_uninhibit(app_, logout_inhibit_);
      logout_inhibit_ = 0;
    }
    if (maintenance_runs_ == 0 && quit_when_maintenance_ends_) g_application_quit(G_APPLICATION(app_));
  }

  void on_window_destroyed() {
    window_ = nullptr;
    view_ = nullptr;
    channel_.close();
  }

  void install_icon() {
    const std::string_view png = page_table::window_icon_png();
    if (png.empty()) return;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                                nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_default_icon(icon);
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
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
      GSimpleAction* action = g_simple_action_new(entry.name, nullptr);
      g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction* a, GVariant*, gpointer self) {
                         const char* name = g_action_get_name(G_ACTION(a));
                         for (const ActionSpec& s : kActions) {
                           if (std::strcmp(s.name, name) == 0) s.run(*static_cast<WindowShell*>(self));
                         }
                       }),
                       this);
      g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(action));
      g_object_unref(action);
    }
    // Only Quit and Full Screen get keys: Ctrl+C, Ctrl+V, Ctrl+W and the other
    // editing keys belong to the page, where the terminal needs them.
    const char* quit_keys[] = {"<Primary>q", nullptr};
    gtk_application_set_accels_for_action(app_, "app.quit", quit_keys);
    const char* fullscreen_keys[] = {"F11", nullptr};
    gtk_application_set_accels_for_action(app_, "app.fullscreen", fullscreen_keys);
  }

  GMenu* menu_model() {
    if (menu_ != nullptr) return menu_;
    const std::string product(config_.identity.product_name);
    auto section = [](std::initializer_list<std::pair<std::string, const char*>> items) {
      GMenu* s = g_menu_new();
      for (const auto& [label, action] : items) g_menu_append(s, label.c_str(), action);
      return s;
    };
    auto submenu = [](GMenu* bar, const std::string& label,
                      std::initializer_list<GMenu*> sections) {
      GMenu* menu = g_menu_new();
      for (GMenu* s : sections) {
        g_menu_append_section(menu, nullptr, G_MENU_MODEL(s));
        g_object_unref(s);
      }
      g_menu_append_submenu(bar, label.c_str(), G_MENU_MODEL(menu));
      g_object_unref(menu);
    };
    menu_ = g_menu_new();
    submenu(menu_, product,
            {section({{"About " + product, "app.about"}}),
             section({{"Quit " + product, "app.quit"}})});
    submenu(menu_, "File", {section({{"Close Window", "app.close-window"}})});
    submenu(menu_, "Edit",
            {section({{"Undo", "app.undo"}, {"Redo", "app.redo"}}),
             section({{"Cut", "app.cut"},
                      {"Copy", "app.copy"},
                      {"Paste", "app.paste"},
                      {"Select All", "app.select-all"}})});
    submenu(menu_, "View", {section({{"Toggle Full Screen", "app.fullscreen"}})});
    submenu(menu_, "Window", {section({{"Minimize", "app.minimize"}, {"Zoom", "app.zoom"}})});
    submenu(menu_, "Help", {section({{"About " + product, "app.about"}})});
    return menu_;
  }

  void show_about() {
    const std::string product(config_.identity.product_name);
    const std::string version(config_.identity.version);
    const std::string description(config_.identity.description);
    const std::string authors(config_.identity.authors);
    const char* author_list[] = {authors.c_str(), nullptr};
    GList* icons = gtk_window_get_default_icon_list();
    gtk_show_about_dialog(window_ ? GTK_WINDOW(window_) : nullptr, "program-name", product.c_str(),
                          "version", version.c_str(), "comments", description.c_str(), "authors",
                          author_list, "logo", icons ? icons->data : nullptr, nullptr);
    g_list_free(icons);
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

  WebKitWebContext* create_web_context() {
    // The page keeps nothing between runs, so WebKit keeps no browsing data
    // on disk either: the desk's data stays in its one data directory.
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    // One local page served from memory: no cache of earlier pages or
    // resources is ever used again, so none is kept.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    const std::string scheme(kPageScheme);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_web_context_register_uri_scheme(
        context, scheme.c_str(),
        +[](WebKitURISchemeRequest* request, gpointer self) {
          auto* shell = static_cast<WindowShell*>(self);
          if (!guarded([&] { shell->serve(request); return true; }, false)) {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "serving failed");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
          }
        },
        this, nullptr);
    if (automation_ == Automation::On) {
      webkit_web_context_set_automation_allowed(context, TRUE);
      g_signal_connect(context, "automation-started",
                       G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session,
                                      gpointer self) {
                         static_cast<WindowShell*>(self)->on_automation_started(session);
                       }),
                       this);
    }
    return context;
  }

  WebKitWebView* create_web_view(WebKitWebContext* context) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string bridge(page_table::bridge_script());
    WebKitUserScript* script = webkit_user_script_new(
        bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_signal_connect(content, "script-message-with-reply-received::torvinDesk",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                       auto* shell = static_cast<WindowShell*>(self);
                       guarded([&] { shell->on_page_message(value, reply); });
                       return TRUE;
                     }),
                     this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler,
                                                                          nullptr);

    WebKitSettings* settings = webkit_settings_new_with_settings(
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
        "enable-page-cache", FALSE, "enable-site-specific-quirks", FALSE, nullptr);
    const GpuRendering gpu = probe_gpu_rendering();
    if (gpu == GpuRendering::Missing) {
      // WebGL without a GPU runs in software: the terminal then draws at a
      // fifth of its DOM renderer's rate and the web process maps the
      // software GL driver (about 36 MB). The page cannot see this for itself,
      // as WebKit masks the GPU's name, so WebGL is simply not offered.
      webkit_settings_set_enable_webgl(settings, FALSE);
    }
    const char* forced = std::getenv("TORVIN_DESK_ACCELERATION");
    if (const auto policy = acceleration_override(forced ? forced : "")) {
      webkit_settings_set_hardware_acceleration_policy(
          settings, *policy == Acceleration::Never ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER
                                                   : WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
    } else if (automation_ == Automation::Off && gpu == GpuRendering::Missing) {
      // Without a GPU the page paints sooner drawn directly than composited in
      // software GL; with one, WebKit's own choice stands. Under automation
      // the default stays too: WebKit's automation screenshots never answer
      // from a view that does not composite.
      webkit_settings_set_hardware_acceleration_policy(settings,
                                                       WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }

    auto* view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, "settings",
        settings, "is-controlled-by-automation", automation_ == Automation::On ? TRUE : FALSE,
        nullptr));
    g_object_unref(content);
    g_object_unref(settings);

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
    // New windows are never made; a link that asks for one was handled above.
    g_signal_connect(view, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                       return nullptr;
                     }),
                     nullptr);
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                       if (event == WEBKIT_LOAD_COMMITTED) {
                         static_cast<WindowShell*>(self)->channel_.reset_page();
                       }
                     }),
                     this);
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
                       static_cast<WindowShell*>(self)->on_web_process_gone();
                     }),
                     this);
    g_object_ref_sink(view);
    return view;
  }

  void on_automation_started(WebKitAutomationSession* session) {
    const std::string product(config_.identity.product_name);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, product.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                       return static_cast<WindowShell*>(self)->view_;
                     }),
                     this);
  }

  void on_web_process_gone() {
    channel_.reset_page();
    if (view_) webkit_web_view_load_uri(view_, config_.page_url.c_str());
  }

  // ---- Serving the packaged page --------------------------------------------

  void serve(WebKitURISchemeRequest* request) {
    GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
    const bool ours = uri != nullptr && g_uri_get_host(uri) != nullptr &&
                      std::string_view(g_uri_get_host(uri)) == kPageHost;
    if (uri) g_uri_unref(uri);
    if (!ours) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    std::expected<ServedFile, std::string> file =
        hooks_.replacement_document
            ? std::expected<ServedFile, std::string>(ServedFile{
                  "/index.html", content_type_for("/index.html"), *hooks_.replacement_document})
            : serve_page_file(webkit_uri_scheme_request_get_path(request));
    if (!file) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, file.error().c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    const gsize size = file->body.size();
    auto* body = new std::string(std::move(file->body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), size,
                                               [](gpointer b) { delete static_cast<std::string*>(b); },
                                               body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    // WebKit takes the bare MIME type here; the charset travels in the header.
    const std::string mime = file->content_type.substr(0, file->content_type.find(';'));
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", file->content_type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy",
                                config_.content_security_policy.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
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
    GError* error = nullptr;
    if (!gtk_show_uri_on_window(window_ ? GTK_WINDOW(window_) : nullptr, uri, GDK_CURRENT_TIME,
                                &error)) {
      g_error_free(error);  // nothing to tell the page: the link just does not open
    }
  }

  // ---- The bridge ------------------------------------------------------------

  void on_page_message(JSCValue* value, WebKitScriptMessageReply* message_reply) {
    auto* reply = new PendingReply(message_reply, jsc_value_get_context(value));
    if (view_ == nullptr || !is_page_uri(config_.origin, current_uri())) {
      answer(reply, reply_text(std::unexpected(std::string(
                        "calls are accepted only from the packaged page of the window `main`"))));
      return;
    }
    if (!jsc_value_is_string(value)) {
      answer(reply, reply_text(std::unexpected(std::string("a bridge message is a JSON text"))));
      return;
    }
    char* text = jsc_value_to_string(value);
    auto request = parse_bridge_message(text);
    g_free(text);
    if (!request) {
      answer(reply, reply_text(std::unexpected(request.error())));
      return;
    }
    const auto operation = check_grant(request->cmd);
    if (!operation) {
      answer(reply, reply_text(std::unexpected(operation.error())));
      return;
    }
    if (*operation == Operation::DeskCommand) {
      const bool maintenance = is_maintenance(request->cmd);
      if (maintenance) maintenance_started();
      runner_.submit(std::move(request->cmd), std::move(request->args),
                     [this, reply, maintenance](CommandResult result) {
                       on_main_thread([this, reply, maintenance, text = reply_text(result)] {
                         answer(reply, text);
                         if (maintenance) maintenance_ended();
                       });
                     });
      return;
    }
    answer(reply, reply_text(run_shell_operation(*operation, request->args)));
  }

  CommandResult run_shell_operation(Operation operation, const nlohmann::json& args) {
    switch (operation) {
      case Operation::AppName:
        return nlohmann::ordered_json(config_.identity.product_name);
      case Operation::AppVersion:
        return nlohmann::ordered_json(config_.identity.version);
      case Operation::AppIdentifier:
        return nlohmann::ordered_json(config_.identity.identifier);
      case Operation::EventListen: {
        auto event = event_argument(args);
        if (!event) return std::unexpected(event.error());
        return nlohmann::ordered_json(channel_.subscribe(*event));
      }
      case Operation::EventUnlisten: {
        auto event = event_argument(args);
        if (!event) return std::unexpected(event.error());
        const auto id = args.find("id");
        if (id == args.end() || !id->is_number_unsigned()) {
          return std::unexpected(std::string("unlisten needs the listener's `id`"));
        }
        channel_.unsubscribe(*event, id->get<std::uint64_t>());
        return nlohmann::ordered_json();
      }
      case Operation::EventEmit: {
        auto event = event_argument(args);
        if (!event) return std::unexpected(event.error());
        const auto payload = args.find("payload");
        // The main thread never waits for the page: a full queue refuses instead.
        if (!channel_.try_emit(*event, payload == args.end() ? nlohmann::ordered_json()
                                                              : nlohmann::ordered_json(*payload))) {
          return std::unexpected(std::string("too many events are waiting for the page"));
        }
        return nlohmann::ordered_json();
      }
      case Operation::DeskCommand:
        break;
    }
    return std::unexpected(std::string("not a shell operation"));
  }

  static std::expected<std::string, std::string> event_argument(const nlohmann::json& args) {
    const auto event = args.find("event");
    if (event == args.end() || !event->is_string() ||
        !valid_event_name(event->get_ref<const std::string&>())) {
      return std::unexpected(std::string(
          "an event name is a non-empty text of letters, digits, '-', '/', ':' and '_'"));
    }
    return event->get<std::string>();
  }

  std::string_view current_uri() const {
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    return uri ? uri : "";
  }

  // Main thread. A reply whose page has gone is dropped by WebKit; after the
  // window has gone only the references are released.
  void answer(PendingReply* reply, const std::string& text) {
    if (view_ != nullptr) {
      // The text is JSON: it holds no NUL byte.
      JSCValue* value = jsc_value_new_string(reply->context, text.c_str());
      webkit_script_message_reply_return_value(reply->reply, value);
      g_object_unref(value);
    }
    delete reply;
  }

  // ---- Events to the page ----------------------------------------------------

  void flush_events() {
    if (view_ == nullptr) return;
    std::optional<EventChannel::Batch> batch = channel_.take();
    if (!batch) return;
    const std::string script = delivery_script(batch->entries);
    struct InFlight {
      WindowShell* shell;
      EventChannel::Batch batch;
    };
    auto* in_flight = new InFlight{this, EventChannel::Batch{{}, batch->bytes, batch->count, batch->taken}};
    // The credit comes back only when the page has taken the batch in (or
    // failed to): the delivery is an async function that settles once the
    // terminal widget has parsed the text, so a page that falls behind holds
    // the emitters back and the widget's own buffer never overflows.
    webkit_web_view_call_async_javascript_function(
        view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
          std::unique_ptr<InFlight> done(static_cast<InFlight*>(data));
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(view), result, nullptr);
          if (value) g_object_unref(value);
          guarded([&] {
            if (done->shell->channel_.delivered(done->batch)) done->shell->flush_events();
          });
        },
        in_flight);
  }

 private:
  DeskConfig config_;
  Automation automation_;
  ShellHooks hooks_;
  EventChannel channel_;
  WindowAppHandle app_handle_;
  CommandRunner runner_;
  GtkApplication* app_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GMenu* menu_ = nullptr;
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
  // Never destroyed: the terminal's pump threads may still emit through it
  // while the process ends.
  auto* shell = new WindowShell(config, terminal, automation, hooks);
  return shell->run();
}

}  // namespace desk

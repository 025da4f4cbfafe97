#include "shell/web_view.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <optional>
#include <utility>

#include "build_config.h"
#include "shell/context_menu.h"
#include "shell/link_opener.h"
#include "shell/main_thread.h"
#include "shell/render_policy.h"

namespace desk {
namespace {

// How much memory the web process may keep before it releases what it can,
// and how often it looks (see create_web_context).
constexpr guint kWebProcessMemoryLimitMB = 100;
constexpr gdouble kMemoryPollSeconds = 5;

// What the context's and the view's callbacks need; each lives as long as
// the object it is attached to.
struct ContextState {
  WebViewHost* host;
  std::string product_name;
};

struct ViewState {
  WebViewHost* host;
  PageOrigin origin;
};

template <typename State>
State* attach_state(gpointer object, State state) {
  auto* owned = new State(std::move(state));
  g_object_set_data_full(G_OBJECT(object), "torvin-desk-state", owned,
                         +[](gpointer data) { delete static_cast<State*>(data); });
  return owned;
}

void on_automation_started(WebKitAutomationSession* session, ContextState& state) {
  const GOwned<WebKitApplicationInfo, webkit_application_info_unref> info(
      webkit_application_info_new());
  webkit_application_info_set_name(info.get(), state.product_name.c_str());
  webkit_automation_session_set_application_info(session, info.get());
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                     return static_cast<ContextState*>(data)->host->automated_view();
                   }),
                   &state);
}

gboolean decide_policy(ViewState& state, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type) {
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
  switch (decide_navigation(state.origin, uri ? uri : "", kind,
                            followed ? UserGesture::Yes : UserGesture::No)) {
    case NavigationVerdict::Allow:
      webkit_policy_decision_use(decision);
      return TRUE;
    case NavigationVerdict::OpenInBrowser:
      // Nothing to tell the page when it fails: the link just does not open.
      open_in_default_browser(state.host->view_window(), uri);
      break;
    case NavigationVerdict::Refuse:
      break;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GObjectPtr<WebKitSettings> page_settings(Automation automation) {
  auto settings = adopt(webkit_settings_new_with_settings(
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
  } else if (automation == Automation::Off && gpu == GpuRendering::Missing) {
    // Without a GPU the page paints sooner drawn directly than composited in
    // software GL; with one, WebKit's own choice stands. Under automation
    // the default stays too: WebKit's automation screenshots never answer
    // from a view that does not composite.
    webkit_settings_set_hardware_acceleration_policy(settings.get(),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  return settings;
}

}  // namespace

GObjectPtr<WebKitWebContext> create_web_context(WebContextSetup setup, WebViewHost& host) {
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
  auto context = adopt(WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT,
                                                       "website-data-manager", data.get(),
                                                       "memory-pressure-settings", pressure,
                                                       nullptr)));
  webkit_memory_pressure_settings_free(pressure);
  // One local page served from memory: no cache of earlier pages or
  // resources is ever used again, so none is kept.
  webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_page_scheme(context.get(), std::move(setup.scheme));
  if (setup.automation == Automation::On) {
    webkit_web_context_set_automation_allowed(context.get(), TRUE);
    auto* state = attach_state(context.get(), ContextState{&host, std::move(setup.product_name)});
    g_signal_connect(context.get(), "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer data) {
                       on_automation_started(session, *static_cast<ContextState*>(data));
                     }),
                     state);
  }
  return context;
}

GObjectPtr<WebKitWebView> create_web_view(WebKitWebContext* context,
                                          WebKitUserContentManager* content,
                                          Automation automation, const PageOrigin& origin,
                                          WebViewHost& host) {
  const auto settings = page_settings(automation);
  // The caller keeps its own reference to the view for its whole life,
  // beside the window's.
  auto owner = adopt(WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, "settings",
      settings.get(), "is-controlled-by-automation", automation == Automation::On ? TRUE : FALSE,
      nullptr))));
  WebKitWebView* view = owner.get();
  auto* state = attach_state(view, ViewState{&host, origin});

  g_signal_connect(view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer data) -> gboolean {
                     auto& view_state = *static_cast<ViewState*>(data);
                     const auto decided = guarded(
                         [&] { return std::optional(decide_policy(view_state, decision, type)); });
                     if (decided) return *decided;
                     // A navigation that could not be judged is not taken.
                     webkit_policy_decision_ignore(decision);
                     return TRUE;
                   }),
                   state);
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
  g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                     if (GtkWindow* window = static_cast<ViewState*>(data)->host->view_window()) {
                       gtk_window_close(window);
                     }
                   }),
                   state);
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
                     static_cast<ViewState*>(data)->host->web_process_gone();
                   }),
                   state);
  return owner;
}

}  // namespace desk

// The web context and the web view that show the page: what WebKit keeps
// and gives back, which of its features the page gets, and where the view
// may go (only within the page; a followed web link opens in the browser).
// The window shell (window_shell.h) puts the view into its window.
#pragma once

#include <string>

#include "shell/bridge_protocol.h"
#include "shell/glib_ptr.h"
#include "shell/page_scheme.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace desk {

// On: a WebDriver client may drive the view (the end-to-end tests).
enum class Automation { Off, On };

// What the view asks of the window around it; answered on the GUI thread.
class WebViewHost {
 public:
  // The window that shows the view, null while there is none.
  virtual GtkWindow* view_window() = 0;
  // The view a WebDriver session drives.
  virtual WebKitWebView* automated_view() = 0;
  // The page's web process ended (crashed or was killed).
  virtual void web_process_gone() = 0;

 protected:
  ~WebViewHost() = default;
};

struct WebContextSetup {
  PageScheme scheme;
  Automation automation = Automation::Off;
  // The application's name, as an automation client is told it.
  std::string product_name;
};

// The one web context: no browsing data on disk, memory given back early,
// the page's scheme registered. `host` outlives the context.
[[nodiscard]] GObjectPtr<WebKitWebContext> create_web_context(WebContextSetup setup,
                                                              WebViewHost& host);

// The view, with the page's settings and its navigation, context-menu and
// window policies; nothing loaded yet. `host` outlives the view.
[[nodiscard]] GObjectPtr<WebKitWebView> create_web_view(WebKitWebContext* context,
                                                        WebKitUserContentManager* content,
                                                        Automation automation,
                                                        const PageOrigin& origin,
                                                        WebViewHost& host);

}  // namespace desk

// The bridge on the window's side: the script injected into the page, the
// handler that takes the page's calls and checks them against the grant, the
// replies, and the events that flow to the page.
#pragma once

#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/desk_config.h"

typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitWebView WebKitWebView;

namespace desk {

class TerminalState;

// Told on the main thread about every desk command the page runs, so the
// application can hold the window back while the CLI maintains itself.
class CommandObserver {
 public:
  virtual void command_started(std::string_view cmd) = 0;
  // After the command's reply has gone to the page.
  virtual void command_finished(std::string_view cmd) = 0;

 protected:
  ~CommandObserver() = default;
};

class BridgeHost {
 public:
  BridgeHost(const DeskConfig& config, TerminalState& terminal, CommandObserver& observer);
  ~BridgeHost();
  BridgeHost(const BridgeHost&) = delete;
  BridgeHost& operator=(const BridgeHost&) = delete;

  // Runs the start load's reads at once, while the window and its page are
  // still starting: what has arrived when the page starts loading goes into
  // its bridge script, and the page's first frame can show it.
  void run_start_reads();
  // Injects the bridge script into the top frame and takes the page's calls.
  void install(WebKitUserContentManager* content);
  // The view that shows the page: replies and events go to it, and each new
  // page it commits starts without the old page's listeners.
  void attach(WebKitWebView* view);
  // The page's web process ended: its listeners and queued events go.
  void page_gone();
  // The window is gone: replies are dropped and events stop.
  void detach();
  // GUI thread: an event of the shell's own for the page. It never waits: an
  // event that does not fit while the page is behind is dropped.
  void emit(std::string_view event, const nlohmann::ordered_json& payload);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace desk

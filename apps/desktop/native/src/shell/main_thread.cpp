/*
 * Moves each task to the heap for a one-shot idle source, whose destroy notify frees it whether it
 * ran, threw or was dropped.
 */
#include "shell/main_thread.h"

#include <glib.h>

namespace desk {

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

}  // namespace desk

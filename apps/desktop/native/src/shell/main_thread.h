// Work handed to the GTK main thread, and the rule for every GTK or WebKit
// callback: no exception may unwind through the C libraries' frames (that
// ends the process), so the piece that threw is simply left undone.
#pragma once

#include <functional>
#include <type_traits>
#include <utility>

namespace desk {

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

// Runs `fn` once on the GTK main thread. Safe from any thread; never runs
// `fn` inline, so a caller on the main thread is not re-entered.
void on_main_thread(std::function<void()> fn);

}  // namespace desk

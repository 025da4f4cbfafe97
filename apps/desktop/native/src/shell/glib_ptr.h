// Owners for what GLib, GTK and WebKit hand over: a reference or an
// allocation is released when its owner goes, on every path out.
#pragma once

#include <glib-object.h>

#include <memory>

namespace desk {

template <auto Release>
struct GReleaser {
  template <typename T>
  void operator()(T* object) const noexcept {
    Release(object);
  }
};

// `GOwned<WebKitUserScript, webkit_user_script_unref>` and the like, for
// types with their own release function.
template <typename T, auto Release>
using GOwned = std::unique_ptr<T, GReleaser<Release>>;

template <typename T>
using GObjectPtr = GOwned<T, g_object_unref>;
using GCharPtr = GOwned<char, g_free>;
using GErrorPtr = GOwned<GError, g_error_free>;
using GBytesPtr = GOwned<GBytes, g_bytes_unref>;

// Takes over a reference the caller already holds (a new object, or one the
// caller has sunk or added to).
template <typename T>
[[nodiscard]] GObjectPtr<T> adopt(T* object) {
  return GObjectPtr<T>(object);
}

}  // namespace desk

#include "accessibility/screen_reader.h"

#include <gio/gio.h>

#include <memory>
#include <mutex>
#include <string>

#include "platform/session_bus.h"

namespace desk {
namespace {

// A bus that once let the question run out of time is not asked again: the
// commands queued behind the question would wait out the limit every time.
struct SilentBuses {
  std::mutex mutex;
  std::string address;
};

SilentBuses& silent_buses() {
  static SilentBuses buses;
  return buses;
}

// One asynchronous step of GIO, run on a main context of the caller's own
// until it completes or the deadline cancels it. The step's state is shared
// with its callback, which may come after the caller has given up.
struct Step {
  GObject* source = nullptr;
  GAsyncResult* result = nullptr;
  bool done = false;
  ~Step() {
    if (result) g_object_unref(result);
  }
};

using StepPtr = std::shared_ptr<Step>;

void step_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* held = static_cast<StepPtr*>(data);
  (*held)->source = source;
  (*held)->result = G_ASYNC_RESULT(g_object_ref(result));
  (*held)->done = true;
  delete held;
}

// The context, the cancellable and the deadline of one question.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit)
      : context_(g_main_context_new()), cancellable_(g_cancellable_new()) {
    g_main_context_push_thread_default(context_);
    timer_ = g_timeout_source_new(static_cast<guint>(limit.count()));
    g_source_set_callback(
        timer_,
        +[](gpointer self) -> gboolean {
          auto* deadline = static_cast<Deadline*>(self);
          deadline->passed_ = true;
          g_cancellable_cancel(deadline->cancellable_);
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(timer_, context_);
  }
  ~Deadline() {
    g_source_destroy(timer_);
    g_source_unref(timer_);
    g_main_context_pop_thread_default(context_);
    g_object_unref(cancellable_);
    g_main_context_unref(context_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  [[nodiscard]] bool passed() const { return passed_; }

  // Runs the context until the step completes or the deadline passes.
  bool wait(const StepPtr& step) {
    while (!step->done && !passed_) g_main_context_iteration(context_, TRUE);
    return step->done;
  }

 private:
  GMainContext* context_;
  GCancellable* cancellable_;
  GSource* timer_ = nullptr;
  bool passed_ = false;
};

enum class BusAnswer { No, Yes, Silent };

BusAnswer accessibility_bus_says_so(const std::string& address, std::chrono::milliseconds limit) {
  Deadline deadline(limit);
  // A connection of its own, closed here: nothing of it stays in the process.
  auto connecting = std::make_shared<Step>();
  g_dbus_connection_new_for_address(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, deadline.cancellable(), step_done, new StepPtr(connecting));
  if (!deadline.wait(connecting)) return BusAnswer::Silent;
  GDBusConnection* bus = g_dbus_connection_new_for_address_finish(connecting->result, nullptr);
  if (bus == nullptr) return deadline.passed() ? BusAnswer::Silent : BusAnswer::No;
  // Not started for the question: a bus launcher started here would stay.
  auto asking = std::make_shared<Step>();
  g_dbus_connection_call(bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.a11y.Status", "ScreenReaderEnabled"),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                         static_cast<int>(limit.count()), deadline.cancellable(), step_done,
                         new StepPtr(asking));
  BusAnswer answer = BusAnswer::Silent;
  if (deadline.wait(asking)) {
    answer = BusAnswer::No;
    if (GVariant* reply = g_dbus_connection_call_finish(bus, asking->result, nullptr)) {
      GVariant* value = nullptr;
      g_variant_get(reply, "(v)", &value);
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value)) {
        answer = BusAnswer::Yes;
      }
      g_variant_unref(value);
      g_variant_unref(reply);
    } else if (deadline.passed()) {
      answer = BusAnswer::Silent;
    }
  }
  // Closed without waiting for the bus to acknowledge it.
  g_dbus_connection_close(bus, nullptr, nullptr, nullptr);
  g_object_unref(bus);
  return answer;
}

bool desktop_setting_says_so() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return false;
  GSettingsSchema* schema =
      g_settings_schema_source_lookup(source, "org.gnome.desktop.a11y.applications", TRUE);
  if (schema == nullptr) return false;
  bool enabled = false;
  if (g_settings_schema_has_key(schema, "screen-reader-enabled")) {
    GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
    enabled = g_settings_get_boolean(settings, "screen-reader-enabled");
    g_object_unref(settings);
  }
  g_settings_schema_unref(schema);
  return enabled;
}

}  // namespace

bool desktop_screen_reader_running(std::chrono::milliseconds limit) {
  // Without a session bus there is no desktop to ask. GNOME's setting is not
  // read either: its backend watches for changes over the session bus, and
  // GIO would start one (dbus-launch) for it that outlives the desk.
  const std::string address = session_bus_address();
  if (address.empty()) return false;
  {
    std::lock_guard lock(silent_buses().mutex);
    if (silent_buses().address == address) return false;
  }
  switch (accessibility_bus_says_so(address, limit)) {
    case BusAnswer::Yes:
      return true;
    case BusAnswer::Silent: {
      // A bus that does not answer would hold the setting's backend as well.
      std::lock_guard lock(silent_buses().mutex);
      silent_buses().address = address;
      return false;
    }
    case BusAnswer::No:
      break;
  }
  return desktop_setting_says_so();
}

}  // namespace desk

#include "shell/bridge_host.h"

#include <webkit2/webkit2.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "core/app_handle.h"
#include "core/error.h"
#include "host/command_runner.h"
#include "host/early_reads.h"
#include "platform/dirs.h"
#include "shell/bridge_protocol.h"
#include "shell/desktop_notices.h"
#include "shell/event_channel.h"
#include "shell/glib_ptr.h"
#include "shell/main_thread.h"
#include "shell/page_table.h"

namespace desk {
namespace {

constexpr const char* kMessageHandler = "torvinDesk";

// Output that may be on its way to the page at once. Everything pending
// stands between a key and its echo during a flood, but with too little the
// widget waits between batches. So the credit follows the widget: what it
// parses within a target time, at most 1 MiB. Two batches travel at once,
// each with half of the credit, so the widget has the next one while a report
// travels back. (Against four with a quarter each: a flood through the
// session at 13.4, 12.3, 14.0, 11.7, 11.1, 11.4 and 10.7 MB/s against 11.9,
// 10.6, 11.4, 11.6, 10.7, 9.6 and 10.2, seven runs alternating, the echo
// under `yes` the same; fewer deliveries cost the page less.)
//
// While the user types (for a second after each key) the target is 6 ms,
// with a floor of 2 KiB: dense output such as `yes` is a line per two bytes,
// and 64 KiB of it is a third of a second of the widget's work ahead of the
// echo. (Against 12 ms and 4 KiB, with the batch no longer a script literal:
// flood echo median 33.5, 38.5, 35.5, 29 and 30 ms against 42, 38, 41.5, 40.5
// and 44, five runs alternating; 3 ms and 1 KiB was no better. Against 25 ms
// and 8 KiB, with frames of 20-30 ms: median 52, 51 and 54 ms against 64, 66
// and 65.5; against a 64 KiB floor, when frames took 40-50 ms: p95 234-310 ms
// against 345-402.)
//
// Otherwise the target is 100 ms with a floor of 64 KiB. A round trip under
// a flood is about a frame (40-60 ms here), so with 25 ms of work per trip
// the widget sat idle for most of it: the longer target raised the session's
// throughput by about a fifth (median 5.9 to 7.1 MB/s, four runs
// alternating). The floor keeps a page that is slow for other reasons
// (taking its batches late) from being fed a few kilobytes per round trip: at
// 8 KiB a 256 MiB flood into a page taking each batch 25 ms late ran for more
// than ten minutes.
constexpr EventChannel::Pacing kEventPacing{
    .credit = 1024 * 1024,
    .max_in_flight = 2,
    .latency = std::chrono::milliseconds(6),
    .min_credit = 64 * 1024,
    .bulk_latency = std::chrono::milliseconds(100),
    .typing_hold = std::chrono::seconds(1),
    .typing_min_credit = 2 * 1024,
};

// The reads of the page's start load (the CLI's status with its remembered
// version, the desk update, Ghostty, the profiles and the workspace), run
// before the page asks for them.
constexpr std::string_view kStartReads[] = {
    "get_remembered_torvin_info", "check_desk_update", "get_ghostty_info",
    "get_assistant_profiles",     "get_workspace_cwd",
};

// The one command that carries the user's keystrokes to the session.
constexpr std::string_view kTypingCommand = "write_torvin_terminal";

// What the page's delivery reports about a batch ({spent}, in ms), when it
// reports it.
std::optional<EventChannel::PageTime> page_time_of(JSCValue* value) {
  if (value == nullptr || !jsc_value_is_object(value)) return std::nullopt;
  const GObjectPtr<JSCValue> spent(jsc_value_object_get_property(value, "spent"));
  if (!spent || !jsc_value_is_number(spent.get())) return std::nullopt;
  const double ms = jsc_value_to_double(spent.get());
  if (!(ms >= 0 && ms < 3.6e6)) return std::nullopt;
  return EventChannel::PageTime{std::chrono::microseconds(static_cast<long long>(ms * 1000))};
}

// One call of the page waiting for its answer. The reply value must be made
// in the message's own script context: the desk creates no context of its own.
struct PendingReply {
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}

  GOwned<WebKitScriptMessageReply, webkit_script_message_reply_unref> reply;
  GObjectPtr<JSCContext> context;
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

  void emit_in_lane(std::string_view lane, std::string_view event, const nlohmann::ordered_json& payload) override {
    channel_.emit(event, payload, lane);
  }

  std::size_t event_size_hint(std::string_view lane) const override { return channel_.credit(lane); }

  // The notification goes out on the GUI thread, as GApplication wants.
  void notify(const DesktopNotice& notice) override {
    on_main_thread([notice] { send_desktop_notice(g_application_get_default(), notice); });
  }

 private:
  EventChannel& channel_;
};

std::expected<std::string, std::string> event_argument(const nlohmann::json& args) {
  const auto event = args.find("event");
  if (event == args.end() || !event->is_string() ||
      !valid_event_name(event->get_ref<const std::string&>())) {
    return std::unexpected(std::string(
        "an event name is a non-empty text of letters, digits, '-', '/', ':' and '_'"));
  }
  return event->get<std::string>();
}

}  // namespace

class BridgeHost::Impl {
 public:
  Impl(const DeskConfig& config, TerminalState& terminal, CommandObserver& observer)
      : config_(config),
        observer_(observer),
        channel_([this] { on_main_thread([this] { flush_events(); }); }, kEventPacing),
        app_handle_(channel_),
        runner_(CommandContext{app_handle_, terminal}) {}

  void run_start_reads() {
    if (!early_reads_) early_reads_ = std::make_unique<EarlyReads>(runner_, kStartReads);
  }

  void install(WebKitUserContentManager* content) {
    content_ = content;
    set_bridge_script(page_table::bridge_script());
    g_signal_connect(content, "script-message-with-reply-received::torvinDesk",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                       auto* host = static_cast<Impl*>(self);
                       guarded([&] { host->on_page_message(value, reply); });
                       return TRUE;
                     }),
                     this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler,
                                                                          nullptr);
  }

  void attach(WebKitWebView* view) {
    view_ = view;
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                       auto* host = static_cast<Impl*>(self);
                       if (event == WEBKIT_LOAD_STARTED) guarded([&] { host->offer_start_answers(); });
                       if (event == WEBKIT_LOAD_COMMITTED) {
                         host->channel_.reset_page();
                         guarded([&] { host->withdraw_start_answers(); });
                       }
                     }),
                     this);
  }

  void page_gone() {
    channel_.reset_page();
    if (early_reads_) early_reads_->drop_unclaimed();
  }

  void detach() {
    view_ = nullptr;
    channel_.close();
  }

  void emit(std::string_view event, const nlohmann::ordered_json& payload) {
    (void)channel_.try_emit(event, payload);
  }

 private:
  // ---- Calls from the page ---------------------------------------------------

  void on_page_message(JSCValue* value, WebKitScriptMessageReply* message_reply) {
    auto reply = std::make_unique<PendingReply>(message_reply, jsc_value_get_context(value));
    if (view_ == nullptr || !is_page_uri(config_.origin, current_uri())) {
      answer(std::move(reply), reply_text(std::unexpected(std::string(
                                   "calls are accepted only from the packaged page of the window `main`"))));
      return;
    }
    if (!jsc_value_is_string(value)) {
      answer(std::move(reply), reply_text(std::unexpected(std::string("a bridge message is a JSON text"))));
      return;
    }
    const GCharPtr text(jsc_value_to_string(value));
    auto request = parse_bridge_message(text.get());
    if (!request) {
      answer(std::move(reply), reply_text(std::unexpected(request.error())));
      return;
    }
    const auto operation = check_grant(request->cmd);
    if (!operation) {
      answer(std::move(reply), reply_text(std::unexpected(operation.error())));
      return;
    }
    if (*operation == Operation::DeskCommand) {
      if (request->cmd == kTypingCommand) channel_.note_input();
      observer_.command_started(request->cmd);
      // The reply travels to the command's thread and back as a plain
      // pointer (completions are copied); it is released on this thread.
      CommandRunner::Completion done = [this, reply = reply.release(), cmd = request->cmd](CommandResult result) {
        on_main_thread([this, reply, cmd, text = reply_text(result)] {
          answer(std::unique_ptr<PendingReply>(reply), text);
          observer_.command_finished(cmd);
        });
      };
      if (early_reads_ && early_reads_->serve(request->cmd, request->args, done)) return;
      runner_.submit(std::string(request->cmd), std::move(request->args), std::move(done));
      return;
    }
    answer(std::move(reply), reply_text(run_shell_operation(*operation, request->args)));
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
        const auto event = DESK_TRY(event_argument(args));
        return nlohmann::ordered_json(channel_.subscribe(event));
      }
      case Operation::EventUnlisten: {
        const auto event = DESK_TRY(event_argument(args));
        const auto id = args.find("id");
        if (id == args.end() || !id->is_number_unsigned()) {
          return std::unexpected(std::string("unlisten needs the listener's `id`"));
        }
        channel_.unsubscribe(event, id->get<std::uint64_t>());
        return nlohmann::ordered_json();
      }
      case Operation::EventEmit: {
        const auto event = DESK_TRY(event_argument(args));
        const auto payload = args.find("payload");
        // The main thread never waits for the page: a full queue refuses instead.
        if (!channel_.try_emit(event, payload == args.end() ? nlohmann::ordered_json()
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

  std::string_view current_uri() const {
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    return uri ? uri : "";
  }

  // Main thread. A reply whose page has gone is dropped by WebKit; after the
  // window has gone only the references are released.
  void answer(std::unique_ptr<PendingReply> reply, const std::string& text) {
    if (view_ == nullptr) return;
    // The text is JSON: it holds no NUL byte.
    const auto value = adopt(jsc_value_new_string(reply->context.get(), text.c_str()));
    webkit_script_message_reply_return_value(reply->reply.get(), value.get());
  }

  // ---- The bridge script and the start load's answers ------------------------

  // Replaces the bridge script the next document gets. WebKit sends the change
  // to the page's web process before the answer to the document's own request,
  // so a change made when a load starts reaches that load's document. (Were it
  // ever late, the page would ask for what its script lacks, and the reads
  // would simply run again.)
  //
  // Answers read the user's data, so a script that carries them goes only
  // into the page's own documents: its bridge answers without asking the
  // desk, where every call is checked for the page's address.
  enum class Answers { None, Carried };
  void set_bridge_script(std::string_view source, Answers answers = Answers::None) {
    if (content_ == nullptr) return;
    if (bridge_script_) webkit_user_content_manager_remove_script(content_, bridge_script_.get());
    const std::string text(source);
    const std::string page_pattern = std::string(config_.origin.prefix) + "*";
    const char* page_only[] = {page_pattern.c_str(), nullptr};
    bridge_script_.reset(webkit_user_script_new(
        text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        answers == Answers::Carried ? page_only : nullptr, nullptr));
    webkit_user_content_manager_add_script(content_, bridge_script_.get());
  }

  // The first page gets, in its bridge script, the start answers that have
  // arrived; the reads still running answer its calls when they arrive. A
  // later page (a reload) asks afresh.
  void offer_start_answers() {
    if (!early_reads_) return;
    if (start_answers_offered_) {
      early_reads_->drop_unclaimed();
      return;
    }
    start_answers_offered_ = true;
    auto arrived = early_reads_->claim_arrived();
    if (arrived.empty()) return;
    nlohmann::ordered_json answers = nlohmann::ordered_json::object();
    for (auto& [name, result] : arrived) answers[name] = reply_value(result);
    set_bridge_script(bridge_script_with_start_answers(page_table::bridge_script(), answers),
                      Answers::Carried);
    answers_in_script_ = true;
  }

  // Once the page has its document, the script goes back to the plain bridge.
  void withdraw_start_answers() {
    if (!answers_in_script_) return;
    answers_in_script_ = false;
    set_bridge_script(page_table::bridge_script());
  }

  // ---- Events to the page ----------------------------------------------------

  // Hands the page every batch that may go now: one from each lane that is
  // ready, the lanes in turn.
  void flush_events() {
    if (view_ == nullptr) return;
    while (std::optional<EventChannel::Batch> batch = channel_.take()) deliver_batch(std::move(*batch));
  }

  void deliver_batch(EventChannel::Batch batch) {
    struct InFlight {
      Impl* host;
      EventChannel::Batch batch;
    };
    // The credit comes back only when the page has taken the batch in (or
    // failed to): the delivery is an async function that settles once the
    // terminal widget has parsed the text, so a page that falls behind holds
    // the emitters back and the widget's own buffer never overflows.
    //
    // The batch is the function's argument, a JSON text the page parses. In
    // the script itself, as a literal, the page's JavaScript engine lexed it
    // and interned it as an identifier: under a flood that cost the page's
    // thread a fifth of its time, and the widget's throughput with it.
    // WebKit does not sink a floating argument, so the desk holds its own
    // reference and releases it: without that every batch leaked.
    const std::string text = delivery_batch(batch.entries);
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&builder, "{sv}", kDeliveryArgument, g_variant_new_string(text.c_str()));
    g_variant_builder_add(&builder, "{sv}", kDeliveryLaneArgument, g_variant_new_string(batch.lane.c_str()));
    const GOwned<GVariant, g_variant_unref> arguments(g_variant_ref_sink(g_variant_builder_end(&builder)));
    batch.entries.clear();
    auto* in_flight = new InFlight{this, std::move(batch)};
    webkit_web_view_call_async_javascript_function(
        view_, kDeliveryScript.data(), static_cast<gssize>(kDeliveryScript.size()), arguments.get(), nullptr,
        nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
          std::unique_ptr<InFlight> done(static_cast<InFlight*>(data));
          const GObjectPtr<JSCValue> value(webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(view), result, nullptr));
          guarded([&] {
            if (done->host->channel_.delivered(done->batch, page_time_of(value.get()))) {
              done->host->flush_events();
            }
          });
        },
        in_flight);
  }

  DeskConfig config_;
  CommandObserver& observer_;
  EventChannel channel_;
  WindowAppHandle app_handle_;
  CommandRunner runner_;
  std::unique_ptr<EarlyReads> early_reads_;
  WebKitUserContentManager* content_ = nullptr;  // lives as long as the view
  GOwned<WebKitUserScript, webkit_user_script_unref> bridge_script_;
  bool start_answers_offered_ = false;
  bool answers_in_script_ = false;
  WebKitWebView* view_ = nullptr;  // while the window lives
};

BridgeHost::BridgeHost(const DeskConfig& config, TerminalState& terminal, CommandObserver& observer)
    : impl_(std::make_unique<Impl>(config, terminal, observer)) {}

BridgeHost::~BridgeHost() = default;

void BridgeHost::run_start_reads() { impl_->run_start_reads(); }
void BridgeHost::install(WebKitUserContentManager* content) { impl_->install(content); }
void BridgeHost::attach(WebKitWebView* view) { impl_->attach(view); }
void BridgeHost::page_gone() { impl_->page_gone(); }
void BridgeHost::detach() { impl_->detach(); }
void BridgeHost::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  impl_->emit(event, payload);
}

}  // namespace desk

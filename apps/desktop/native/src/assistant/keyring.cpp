/*
 * Keeps assistant keys in the desktop's Secret Service through libsecret, one item per profile id.
 * Keyring::open checks that a service is there and hands back an object owning the proxy that the
 * other calls use. Each blocking call runs under a Deadline of its own, and classify turns its
 * failure into a KeyringProblem, by which AssistantKeys chooses between the key file and an error.
 * Keyring::write goes through unlock, store and then Keyring::read, to compare what was stored. A
 * dismissed unlock prompt is remembered in the Keyring, so later calls on it do not ask again.
 */
#include "assistant/keyring.h"

#include <libsecret/secret.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "build_config.h"
#include "core/error.h"
#include "platform/session_bus.h"

namespace desk {

// Holds the one reference taken by secret_service_open_sync, which the Keyring destructor gives
// back.
struct Keyring::Service {
  SecretService* proxy;
};

namespace {

const SecretSchema* key_schema() {
  // The schema's name is stored with every item (xdg:schema), so it must
  // never change once keys have been saved under it.
  static const std::string name = std::string(build::kAppId) + ".AssistantKey";
  // The schema keeps a bare pointer to the name's characters, so both are static and the name is
  // built first. With SECRET_SCHEMA_NONE, searches match the schema name as well as the
  // attributes. The null entry ends the attribute list.
  static const SecretSchema schema = {
      name.c_str(),
      SECRET_SCHEMA_NONE,
      {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"profile", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// The attributes of one profile's item; the table borrows `id`.
class Attributes {
 public:
  // The table is made without free functions, so unref releases only the table and never the
  // strings. The id must outlive this object and hold no NUL, which would cut it short as a C
  // string.
  explicit Attributes(const std::string& id) : table_(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table_, const_cast<char*>("application"), const_cast<char*>(build::kAppId));
    g_hash_table_insert(table_, const_cast<char*>("profile"), const_cast<char*>(id.c_str()));
  }
  ~Attributes() { g_hash_table_unref(table_); }
  // A copy would release the same table a second time.
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  GHashTable* get() const { return table_; }

 private:
  GHashTable* table_;
};

// A cancellable that fires when the limit passes: libsecret's blocking
// calls wait for the service without a bound of their own that we choose.
class Deadline {
 public:
  // Starts the clock at once, so a Deadline is made just before the call it bounds. The watcher
  // thread sleeps until the limit passes or the destructor asks it to stop.
  explicit Deadline(std::chrono::milliseconds limit)
      : limit_(limit), cancellable_(g_cancellable_new()), watcher_([this](std::stop_token stop) {
          std::mutex mutex;
          std::condition_variable_any wake;
          std::unique_lock lock(mutex);
          // The predicate is never true, so a spurious wake goes back to sleep; only the limit or
          // a stop request ends the wait.
          wake.wait_for(lock, stop, limit_, [] { return false; });
          if (!stop.stop_requested()) {
            // Set before the cancel, so that when the cancelled call returns, classify already
            // sees expired() as true.
            expired_.store(true);
            g_cancellable_cancel(cancellable_);
          }
        }) {}
  ~Deadline() {
    // The watcher may be using the cancellable, so it is stopped and joined before the unref.
    // Leaving this to the jthread's own destructor would be too late, as that runs after this
    // body.
    watcher_.request_stop();
    watcher_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  bool expired() const { return expired_.load(); }
  std::chrono::milliseconds limit() const { return limit_; }

 private:
  std::chrono::milliseconds limit_;
  GCancellable* cancellable_;
  // Written by the watcher and read by the calling thread, hence atomic.
  std::atomic<bool> expired_{false};
  // Declared last because the thread starts during construction and uses the fields above, which
  // must be initialized by then.
  std::jthread watcher_;
};

std::string seconds_text(std::chrono::milliseconds limit) {
  // Rounds to the nearest tenth of a second: 1500 ms gives 15 and reads "1.5", while 1960 ms gives
  // 20 and reads "2".
  const auto tenths = (limit.count() + 50) / 100;
  return tenths % 10 == 0 ? std::to_string(tenths / 10)
                          : std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

// What a failed call means for the caller. The service's own message is
// kept for a refusal: it names what went wrong, and the key is never part of
// what we send in the clear to be quoted back.
KeyringError classify(GError* error, const Deadline& deadline) {
  // Takes ownership of the error and frees it, so the caller must not touch its pointer
  // afterwards. A null error is accepted and ends as a refusal with a fallback text.
  KeyringError result;
  // The deadline is asked first because a call stopped by our cancellable reports cancellation,
  // which none of the codes listed here would match.
  if (deadline.expired() || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT)) {
    result = {KeyringProblem::TimedOut,
              "系统钥匙环在 " + seconds_text(deadline.limit()) + " 秒内没有响应"};
  } else if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
             g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
    result = {KeyringProblem::Unavailable, "没有可用的系统钥匙环"};
  } else if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) {
    result = {KeyringProblem::Locked, "系统钥匙环已锁定"};
  } else {
    result = {KeyringProblem::Refused,
              std::string("系统钥匙环拒绝了请求：") + (error ? error->message : "未知错误")};
  }
  g_clear_error(&error);
  return result;
}

}  // namespace

// Only a display text: items are found by their attributes, so renaming a profile does not lose
// its key.
std::string keyring_label(std::string_view profile_name) {
  return "Torvin Desk 助手 Key：" + std::string(profile_name);
}

KeyringResult<Keyring> Keyring::open(const KeyringLimits& limits) {
  // GIO finds the same bus when there is one; when there is none it would
  // start one, so it is not asked.
  if (session_bus_address().empty()) {
    return std::unexpected(KeyringError{KeyringProblem::Unavailable, "没有会话总线"});
  }
  Deadline deadline(limits.reply);
  GError* error = nullptr;
  SecretService* proxy = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE,
                                                  deadline.cancellable(), &error);
  if (proxy == nullptr) {
    KeyringError failure = classify(error, deadline);
    // Any failure here other than a timeout means there is no keyring to use, which lets a save
    // fall back to the key file. A timeout stays distinct, because AssistantKeys::save then fails
    // without writing.
    if (failure.problem != KeyringProblem::TimedOut) failure.problem = KeyringProblem::Unavailable;
    return std::unexpected(std::move(failure));
  }
  // A session bus without a keyring (none running and none to start).
  gchar* owner = g_dbus_proxy_get_name_owner(G_DBUS_PROXY(proxy));
  // A proxy can be created even when no process owns the service's name, so success above does not
  // prove that a keyring is running.
  if (owner == nullptr) {
    g_object_unref(proxy);
    return std::unexpected(KeyringError{KeyringProblem::Unavailable, "会话中没有系统钥匙环服务"});
  }
  g_free(owner);
  return Keyring(new Service{proxy}, limits);
}

// The source is left with a null service, which its destructor skips, so the proxy is released
// once. A dismissed prompt stays dismissed in the new object.
Keyring::Keyring(Keyring&& other) noexcept
    : service_(std::exchange(other.service_, nullptr)),
      limits_(other.limits_),
      unlock_dismissed_(other.unlock_dismissed_) {}

Keyring::~Keyring() {
  if (service_ == nullptr) return;
  g_object_unref(service_->proxy);
  delete service_;
}

namespace {

// The profile's item, or nothing; the caller unrefs it.
KeyringResult<SecretItem*> find_item(SecretService* service, const std::string& id,
                                     std::chrono::milliseconds limit) {
  Deadline deadline(limit);
  Attributes attributes(id);
  GError* error = nullptr;
  // Without further flags libsecret returns at most the first match, unlocks nothing and loads no
  // secret, so Keyring::read has to do both itself.
  GList* items = secret_service_search_sync(service, key_schema(), attributes.get(),
                                            SECRET_SEARCH_NONE, deadline.cancellable(), &error);
  if (error != nullptr) return std::unexpected(classify(error, deadline));
  // Takes a reference of its own before the list's references are dropped below. An empty list
  // gives null, which means no such item and is not an error.
  SecretItem* first = items ? static_cast<SecretItem*>(g_object_ref(items->data)) : nullptr;
  g_list_free_full(items, g_object_unref);
  return first;
}

}  // namespace

// Never unlocks, so a locked item still counts as present and asking for key states brings up no
// prompt.
KeyringResult<bool> Keyring::contains(const std::string& id) {
  SecretItem* item = DESK_TRY(find_item(service_->proxy, id, limits_.reply));
  if (item == nullptr) return false;
  g_object_unref(item);
  return true;
}

// Accepts an item or a collection and only borrows it; the caller keeps its reference.
KeyringResult<> Keyring::unlock(void* object) {
  if (unlock_dismissed_) return std::unexpected(KeyringError{KeyringProblem::Locked, "系统钥匙环已锁定"});
  // Uses the prompt limit, since the call may be waiting for a person to type a password.
  Deadline deadline(limits_.prompt);
  GError* error = nullptr;
  GList* objects = g_list_append(nullptr, object);
  GList* unlocked = nullptr;
  secret_service_unlock_sync(service_->proxy, objects, deadline.cancellable(), &unlocked, &error);
  g_list_free(objects);
  // Noted before the list is freed. Both lists are released ahead of the error checks, so no
  // return path leaks them.
  const bool done = unlocked != nullptr;
  g_list_free_full(unlocked, g_object_unref);
  if (error != nullptr) return std::unexpected(classify(error, deadline));
  // No error and nothing unlocked means the prompt was dismissed. Only this case sets the flag;
  // after a timeout or another error a later call may ask again.
  if (!done) {
    unlock_dismissed_ = true;
    return std::unexpected(KeyringError{KeyringProblem::Locked, "系统钥匙环仍处于锁定状态，解锁已取消"});
  }
  return {};
}

KeyringResult<std::optional<std::string>> Keyring::read(const std::string& id) {
  SecretItem* item = DESK_TRY(find_item(service_->proxy, id, limits_.reply));
  if (item == nullptr) return std::optional<std::string>();
  // Releases the item on every way out, including the early return hidden in DESK_TRY.
  struct Unref {
    SecretItem* item;
    ~Unref() { g_object_unref(item); }
  } owned{item};
  if (secret_item_get_locked(item)) DESK_TRY(unlock(item));

  Deadline deadline(limits_.reply);
  GError* error = nullptr;
  if (!secret_item_load_secret_sync(item, deadline.cancellable(), &error)) {
    return std::unexpected(classify(error, deadline));
  }
  SecretValue* value = secret_item_get_secret(item);
  // The load can succeed and still leave no secret, which is treated as a locked keyring.
  if (value == nullptr) return std::unexpected(KeyringError{KeyringProblem::Locked, "系统钥匙环已锁定"});
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  // Built with the length, so a NUL inside the key does not shorten it, and copied before the
  // value is released.
  std::string key(bytes, length);
  secret_value_unref(value);
  return std::optional<std::string>(std::move(key));
}

KeyringResult<> Keyring::write(const std::string& id, std::string_view label, const std::string& key) {
  bool have_collection = false;
  {
    Deadline deadline(limits_.reply);
    GError* error = nullptr;
    // Null without an error means that no default collection exists yet; the store below then runs
    // under the longer prompt limit.
    SecretCollection* collection = secret_collection_for_alias_sync(
        service_->proxy, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, deadline.cancellable(), &error);
    if (error != nullptr) return std::unexpected(classify(error, deadline));
    if (collection != nullptr) {
      have_collection = true;
      // Unlocked here, so that the store below and the read-back after it
      // do not each ask the user.
      KeyringResult<> unlocked = secret_collection_get_locked(collection) ? unlock(collection)
                                                                         : KeyringResult<>();
      // Released before the result is checked, so a failed unlock does not leak the collection.
      g_object_unref(collection);
      if (!unlocked) return unlocked;
    }
  }
  {
    // Without a default collection the service asks the user to create one
    // (and its password): that waits for a person, not for the service.
    Deadline deadline(have_collection ? limits_.reply : limits_.prompt);
    Attributes attributes(id);
    const std::string label_text(label);
    // The length is passed explicitly, because libsecret would otherwise measure up to the first
    // NUL. The value holds its own copy of the key.
    SecretValue* value = secret_value_new(key.data(), static_cast<gssize>(key.size()), "text/plain");
    GError* error = nullptr;
    const gboolean stored =
        secret_service_store_sync(service_->proxy, key_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                  label_text.c_str(), value, deadline.cancellable(), &error);
    secret_value_unref(value);
    if (!stored) {
      KeyringError failure = classify(error, deadline);
      // A refusal carries the service's own message, so a text that quotes the key is swapped for
      // a plain one. The empty key is left out because find would match it in every text.
      if (!key.empty() && failure.text.find(key) != std::string::npos) {
        failure.text = "系统钥匙环拒绝了请求";
      }
      return std::unexpected(std::move(failure));
    }
  }
  // Callers erase the key file once write succeeds, so success has to mean that the keyring gives
  // back the same bytes. A missing or different key is reported as Refused, which makes
  // AssistantKeys::save use the file.
  auto back = DESK_TRY(read(id));
  if (!back || *back != key) {
    return std::unexpected(
        KeyringError{KeyringProblem::Refused, "系统钥匙环读回的 API Key 与保存的不一致"});
  }
  return {};
}

}  // namespace desk

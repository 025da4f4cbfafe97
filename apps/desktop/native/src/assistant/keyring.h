// The desktop's keyring (the Secret Service: GNOME Keyring, KWallet) through
// libsecret, for the assistant's API keys: one item per profile, of the
// desk's own schema (the application id and the profile id), in the default
// collection. Every call waits a bounded time, so none may run on the GUI
// thread, and no error text ever quotes a key.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace desk {

enum class KeyringProblem {
  Unavailable,  // no session bus, or nobody there serves secrets
  Refused,      // the service answered with an error
  TimedOut,     // the service did not answer within its limit
  Locked,       // the user dismissed the service's unlock prompt
};

struct KeyringError {
  KeyringProblem problem;
  std::string text;  // Chinese, for the page
};

template <typename T = void>
using KeyringResult = std::expected<T, KeyringError>;

struct KeyringLimits {
  // One answer of the service; a keyring that takes longer is not working.
  std::chrono::milliseconds reply{5000};
  // The user at the service's unlock prompt, typing a password.
  std::chrono::milliseconds prompt{120000};
};

// The attribute values that name a profile's item, as `secret-tool lookup`
// takes them.
inline constexpr std::string_view kKeyringApplicationAttribute = "application";
inline constexpr std::string_view kKeyringProfileAttribute = "profile";

// The item's label, as the keyring's own manager shows it.
[[nodiscard]] std::string keyring_label(std::string_view profile_name);

// A connection to the service for one command. A locked keyring is unlocked
// through the service's own prompt at most once per connection: after a
// dismissal the rest of the command does not ask again.
class Keyring {
 public:
  // Unavailable when there is no session bus or nobody serves secrets on it;
  // never starts a bus.
  [[nodiscard]] static KeyringResult<Keyring> open(const KeyringLimits& limits = {});

  Keyring(Keyring&& other) noexcept;
  Keyring& operator=(Keyring&&) = delete;
  Keyring(const Keyring&) = delete;
  ~Keyring();

  // Whether the profile has an item; it reads no secret and never prompts.
  [[nodiscard]] KeyringResult<bool> contains(const std::string& id);
  // The profile's key, or nothing when it has no item.
  [[nodiscard]] KeyringResult<std::optional<std::string>> read(const std::string& id);
  // Stores the key (replacing an earlier one), reads it back and compares:
  // success means the keyring now returns exactly this key.
  [[nodiscard]] KeyringResult<> write(const std::string& id, std::string_view label,
                                      const std::string& key);

 private:
  struct Service;
  Keyring(Service* service, KeyringLimits limits) : service_(service), limits_(limits) {}
  KeyringResult<> unlock(void* object);

  Service* service_;
  KeyringLimits limits_;
  bool unlock_dismissed_ = false;
};

}  // namespace desk

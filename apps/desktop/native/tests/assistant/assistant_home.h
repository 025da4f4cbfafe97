// A private home for one assistant test: HOME, the desk's data directory and
// the CLI's configuration directory all inside a fresh temporary directory,
// and no session bus, so that keys go to key files and never to the keyring
// of whoever runs the tests.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace desk::test {

class AssistantHome {
 public:
  AssistantHome()
      : home_env_("HOME", dir_.path().string()),
        data_env_("XDG_DATA_HOME", (dir_ / "data").string()),
        config_env_("TORVIN_CONFIG_DIR", (dir_ / "torvin-config").string()),
        bus_env_("DBUS_SESSION_BUS_ADDRESS", std::nullopt),
        runtime_env_("XDG_RUNTIME_DIR", (dir_ / "run").string()) {}

  [[nodiscard]] const std::filesystem::path& root() const { return dir_.path(); }
  [[nodiscard]] std::filesystem::path desk_dir() const { return dir_ / "data" / "Torvin Desk"; }
  [[nodiscard]] std::filesystem::path store_file() const {
    return desk_dir() / "desk-assistant-v1.json";
  }
  [[nodiscard]] std::filesystem::path key_dir() const {
    return desk_dir() / "credentials" / "assistant";
  }
  [[nodiscard]] std::filesystem::path key_file(const std::string& id) const {
    return key_dir() / (id + ".key");
  }
  [[nodiscard]] std::filesystem::path config_dir() const { return dir_ / "torvin-config"; }

  void write_store(const nlohmann::json& store) const {
    std::filesystem::create_directories(desk_dir());
    write_file(store_file(), store.dump(2));
  }
  void write_key(const std::string& id, const std::string& key) const {
    std::filesystem::create_directories(key_dir());
    write_file(key_file(id), key);
  }

 private:
  TempDir dir_;
  ScopedEnv home_env_;
  ScopedEnv data_env_;
  ScopedEnv config_env_;
  ScopedEnv bus_env_;
  ScopedEnv runtime_env_;
};

// A store document with the given profiles, the first one active.
inline nlohmann::json store_with(const std::vector<std::string>& ids,
                                 const std::string& api_url = "http://127.0.0.1:9") {
  nlohmann::json profiles = nlohmann::json::array();
  for (const auto& id : ids) {
    profiles.push_back({{"id", id},
                        {"name", "name " + id},
                        {"apiUrl", api_url},
                        {"model", "model " + id},
                        {"hasApiKey", false}});
  }
  return {{"version", 1},
          {"active_profile_id", ids.empty() ? std::string() : ids.front()},
          {"profiles", profiles}};
}

}  // namespace desk::test

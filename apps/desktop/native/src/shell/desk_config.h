// The desk's constant configuration: its identity, the description of its
// one window, and where the window's page comes from. Built once at start.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "shell/bridge_protocol.h"

namespace desk {

struct AppIdentity {
  std::string_view product_name = "Torvin Desk";
  std::string_view version;
  std::string_view identifier = "com.torvin.desk";
  std::string_view package_name = "torvin-desk";
  std::string_view authors = "Torvin";
  std::string_view description = "Torvin Desk — official GUI for torvin CLI";
};

struct WindowDescription {
  std::string_view label = "main";
  std::string_view title = "Torvin Desk";
  int width = 1280;  // the page's area, in logical pixels
  int height = 800;
  int min_width = 960;
  int min_height = 600;
};

// The packaged page is served from this scheme and host.
inline constexpr std::string_view kPageScheme = "torvin-desk";
inline constexpr std::string_view kPageHost = "app";
inline constexpr std::string_view kPackagedOrigin = "torvin-desk://app/";
inline constexpr std::string_view kDevServerOrigin = "http://127.0.0.1:1420/";

enum class PageSource { Packaged, DevServer };

struct DeskConfig {
  AppIdentity identity;
  WindowDescription window;
  PageSource source = PageSource::Packaged;
  std::string page_url;
  PageOrigin origin;
  std::string content_security_policy;
};

// Fails only when the packaged page is unusable (no document, or a stored
// file that does not decompress to its recorded size).
[[nodiscard]] std::expected<DeskConfig, std::string> build_desk_config(PageSource source);

}  // namespace desk

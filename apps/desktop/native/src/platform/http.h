// Blocking HTTP requests over libcurl. Only http and https are spoken, also
// across redirects, an https request is never redirected to http, a POST is
// never redirected at all, and every response body is capped.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace desk {

struct HttpLimits {
  std::chrono::milliseconds total{30'000};   // the whole request
  std::chrono::milliseconds connect{0};      // 0: only the total limit applies
  std::size_t max_body_bytes = 4 * 1024 * 1024;
};

struct HttpResponse {
  long status = 0;
  std::string body;          // raw bytes, after content decoding
  std::string content_type;  // the Content-Type header, empty when absent
};

// The protocols a redirect may lead to: an https request never continues over
// plain http.
[[nodiscard]] const char* redirect_protocols_for(std::string_view url);

// Errors are the HTTP client's own descriptions, or a clear text for a body
// over the cap.
[[nodiscard]] std::expected<HttpResponse, std::string> http_get(const std::string& url,
                                                                const HttpLimits& limits);

[[nodiscard]] std::expected<HttpResponse, std::string> http_post(
    const std::string& url, const std::vector<std::string>& headers, const std::string& body,
    const HttpLimits& limits);

}  // namespace desk

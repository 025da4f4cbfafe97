#include "platform/http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace desk {
namespace {

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string* body;
  std::size_t cap;
  bool over_cap = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  if (sink->body->size() + n > sink->cap) {
    sink->over_cap = true;
    return 0;  // makes curl stop with a write error
  }
  sink->body->append(data, n);
  return n;
}

std::string cap_text(std::size_t cap) {
  if (cap % (1024 * 1024) == 0) {
    return "响应体超过 " + std::to_string(cap / (1024 * 1024)) + " MiB 上限";
  }
  return "响应体超过 " + std::to_string(cap) + " 字节上限";
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::expected<HttpResponse, std::string> perform(const std::string& url,
                                                 const std::vector<std::string>* headers,
                                                 const std::string* post_body,
                                                 const HttpLimits& limits) {
  global_init_once();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(std::string(curl_easy_strerror(CURLE_FAILED_INIT)));
  CURL* h = curl.get();

  HttpResponse response;
  Sink sink{&response.body, limits.max_body_bytes};
  char error_buffer[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  if (limits.connect.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  }
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_body_bytes));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);

  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  if (headers != nullptr) {
    for (const auto& header : *headers) {
      curl_slist* grown = curl_slist_append(header_list.get(), header.c_str());
      if (grown == nullptr) return std::unexpected(std::string(curl_easy_strerror(CURLE_OUT_OF_MEMORY)));
      (void)header_list.release();
      header_list.reset(grown);
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  }
  if (post_body != nullptr) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, post_body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
  }

  const CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_FILESIZE_EXCEEDED || sink.over_cap) {
    return std::unexpected(cap_text(limits.max_body_bytes));
  }
  if (rc != CURLE_OK) {
    return std::unexpected(error_buffer[0] != '\0' ? std::string(error_buffer)
                                                    : std::string(curl_easy_strerror(rc)));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  char* content_type = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type) {
    response.content_type = content_type;
  }
  return response;
}

}  // namespace

std::expected<HttpResponse, std::string> http_get(const std::string& url,
                                                  const HttpLimits& limits) {
  return perform(url, nullptr, nullptr, limits);
}

std::expected<HttpResponse, std::string> http_post(const std::string& url,
                                                   const std::vector<std::string>& headers,
                                                   const std::string& body,
                                                   const HttpLimits& limits) {
  return perform(url, &headers, &body, limits);
}

}  // namespace desk

/*
 * Runs one blocking HTTP transfer per call on a fresh libcurl handle and returns either the
 * response or a text to show. Both public request functions lead to one routine, which tells a GET
 * from a POST by whether it was given a body pointer. That routine sets the options, runs the
 * transfer while a callback collects the body under a cap, then turns curl's result into a
 * response or an error. Requests share no state except curl's process-wide setup, which has to
 * come before the first handle.
 */
#include "platform/http.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <string_view>
#include <mutex>

namespace desk {
namespace {

// Concurrent first requests wait here until a single setup has finished, so none creates a handle
// halfway through it.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the write callback knows of its request. `over_cap` records that the callback itself
// stopped the transfer, which curl's write error alone would not tell.
struct Sink {
  std::string* body;
  std::size_t cap;
  bool over_cap = false;
};

// Takes a chunk whole or not at all. With a cap of 4194304 and 4194300 bytes held, 4 more bytes
// still fit, while 5 stop the transfer.
std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  if (sink->body->size() + n > sink->cap) {
    sink->over_cap = true;
    return 0;  // makes curl stop with a write error
  }
  // No exception may unwind through libcurl: a failed allocation stops the
  // transfer like a body over the cap.
  try {
    sink->body->append(data, n);
  } catch (...) {
    sink->over_cap = true;
    return 0;
  }
  return n;
}

// Whole mebibytes are shown as such: 4194304 gives 4 MiB, while 1500000 is shown in bytes.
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

bool starts_with_https(std::string_view url) {
  constexpr std::string_view kHttps = "https://";
  if (url.size() < kHttps.size()) return false;
  for (std::size_t i = 0; i < kHttps.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kHttps[i]) return false;
  }
  return true;
}

// libcurl keeps one header line in a buffer of at most this size and reports
// a longer one as running out of memory.
constexpr std::size_t kMaxHeaderKiB = CURL_MAX_HTTP_HEADER / 1024;

std::string error_text(CURLcode rc, const char* error_buffer) {
  if (rc == CURLE_OUT_OF_MEMORY) {
    return "响应头过长（单个响应头超过 " + std::to_string(kMaxHeaderKiB) + " KiB 上限）";
  }
  return error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(rc));
}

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

  // Every option matters (the protocols, the limits, the body); the first one
  // that libcurl refuses fails the request before anything is sent.
  CURLcode set_rc = CURLE_OK;
  // curl_easy_setopt is variadic and converts nothing, so each value must already have the exact
  // type its option reads; hence the 1L literals and the casts.
  auto set = [&](CURLoption option, auto value) {
    if (set_rc == CURLE_OK) set_rc = curl_easy_setopt(h, option, value);
  };
  set(CURLOPT_ERRORBUFFER, error_buffer);
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  // What began over TLS stays over TLS.
  set(CURLOPT_REDIR_PROTOCOLS_STR, redirect_protocols_for(url));
  // A request with a body follows no redirect: 307 and 308 would send the
  // body (the workspace listing, the settings summary, the key) to wherever
  // the server names.
  set(CURLOPT_FOLLOWLOCATION, post_body == nullptr ? 1L : 0L);
  set(CURLOPT_MAXREDIRS, 10L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ACCEPT_ENCODING, "");
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  if (limits.connect.count() > 0) {
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  }
  set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_body_bytes));
  set(CURLOPT_WRITEFUNCTION, write_body);
  set(CURLOPT_WRITEDATA, &sink);

  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  if (headers != nullptr) {
    for (const auto& header : *headers) {
      // Appending returns the list's head, usually the one already owned. Ownership is therefore
      // released before the reset, which would otherwise free the list just extended. On failure
      // the old list is still owned and gets freed.
      curl_slist* grown = curl_slist_append(header_list.get(), header.c_str());
      if (grown == nullptr) return std::unexpected(std::string(curl_easy_strerror(CURLE_OUT_OF_MEMORY)));
      (void)header_list.release();
      header_list.reset(grown);
    }
    set(CURLOPT_HTTPHEADER, header_list.get());
  }
  // Curl keeps a pointer to the body, not a copy, so the caller's string must outlive the
  // transfer. The explicit size lets the body contain zero bytes.
  if (post_body != nullptr) {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDS, post_body->data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
  }
  if (set_rc != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(set_rc)));

  const CURLcode rc = curl_easy_perform(h);
  // Curl refuses a declared length over the cap by itself; the callback catches bodies whose
  // length was not announced. This goes before the general check, which would report only a write
  // error.
  if (rc == CURLE_FILESIZE_EXCEEDED || sink.over_cap) {
    return std::unexpected(cap_text(limits.max_body_bytes));
  }
  if (rc != CURLE_OK) return std::unexpected(error_text(rc, error_buffer));
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  // Other statuses, 404 or 302 included, are returned to the caller as ordinary responses.
  if (post_body != nullptr && (response.status == 307 || response.status == 308)) {
    char* location = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    return std::unexpected("服务器要求把请求转发到 " +
                           std::string(location ? location : "另一地址") + "（HTTP " +
                           std::to_string(response.status) + "），为免请求内容发往别处，已停止");
  }
  // The string belongs to the curl handle, so it is copied before the handle is freed on return.
  char* content_type = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type) {
    response.content_type = content_type;
  }
  return response;
}

}  // namespace

const char* redirect_protocols_for(std::string_view url) {
  return starts_with_https(url) ? "https" : "http,https";
}

std::expected<HttpResponse, std::string> http_get(const std::string& url,
                                                  const HttpLimits& limits) {
  return perform(url, nullptr, nullptr, limits);
}

// The body pointer is set even for an empty body, so the request stays a POST.
std::expected<HttpResponse, std::string> http_post(const std::string& url,
                                                   const std::vector<std::string>& headers,
                                                   const std::string& body,
                                                   const HttpLimits& limits) {
  return perform(url, &headers, &body, limits);
}

}  // namespace desk

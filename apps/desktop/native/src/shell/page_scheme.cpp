/*
 * Answers WebKit's requests for the page's scheme with an in-memory stream. A request must name
 * the page's host; it then gets the replacement document or the file for its path, with the
 * security headers attached. Registration hands WebKit a heap-held PageScheme, which requests read
 * but do not change and which is deleted through the destroy callback.
 */
#include "shell/page_scheme.h"

#include <webkit2/webkit2.h>

#include <expected>
#include <string_view>
#include <utility>

#include "shell/desk_config.h"
#include "shell/glib_ptr.h"
#include "shell/main_thread.h"
#include "shell/page_assets.h"

namespace desk {
namespace {

void finish_with_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* text) {
  const GErrorPtr error(g_error_new_literal(G_IO_ERROR, code, text));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

// A URI that does not parse, or that has no host, counts as another host. The null checks come
// first because a string_view must not be built from null.
bool for_page_host(const char* request_uri) {
  const GOwned<GUri, g_uri_unref> uri(g_uri_parse(request_uri, G_URI_FLAGS_NONE, nullptr));
  return uri != nullptr && g_uri_get_host(uri.get()) != nullptr &&
         std::string_view(g_uri_get_host(uri.get())) == kPageHost;
}

void serve(const PageScheme& scheme, WebKitURISchemeRequest* request) {
  if (!for_page_host(webkit_uri_scheme_request_get_uri(request))) {
    finish_with_error(request, G_IO_ERROR_NOT_FOUND, "no such page");
    return;
  }
  // The replacement answers every path, so a request for a script gets this HTML too. It is
  // copied, since later requests need it again.
  std::expected<ServedFile, std::string> file =
      scheme.replacement_document
          ? std::expected<ServedFile, std::string>(ServedFile{
                "/index.html", content_type_for("/index.html"), *scheme.replacement_document})
          : serve_page_file(webkit_uri_scheme_request_get_path(request));
  if (!file) {
    finish_with_error(request, G_IO_ERROR_FAILED, file.error().c_str());
    return;
  }
  // Taken before the move below, which leaves the body's length unspecified.
  const gsize size = file->body.size();
  // On the heap, the string can outlive this call while the stream is still being read. The bytes
  // own it and delete it with their last reference. data() is taken after the move, because a
  // short string may keep its characters inside the object.
  auto* body = new std::string(std::move(file->body));
  const GBytesPtr bytes(g_bytes_new_with_free_func(
      body->data(), size, [](gpointer b) { delete static_cast<std::string*>(b); }, body));
  const auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  const auto response =
      adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  // WebKit takes the bare MIME type here; the charset travels in the header.
  const std::string mime = file->content_type.substr(0, file->content_type.find(';'));
  webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", file->content_type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy",
                              scheme.content_security_policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void register_page_scheme(WebKitWebContext* context, PageScheme scheme) {
  const std::string name(kPageScheme);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  webkit_web_context_register_uri_scheme(
      context, name.c_str(),
      +[](WebKitURISchemeRequest* request, gpointer data) {
        const auto& served = *static_cast<const PageScheme*>(data);
        // True means only that serve returned, having finished the request itself, with an error
        // or a response. On false the request is still answered, so the page is not left waiting.
        if (!guarded([&] { serve(served, request); return true; }, false)) {
          finish_with_error(request, G_IO_ERROR_FAILED, "serving failed");
        }
      },
      new PageScheme(std::move(scheme)), [](gpointer data) { delete static_cast<PageScheme*>(data); });
}

}  // namespace desk

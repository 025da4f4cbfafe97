/*
 * Builds one chat-completions request for the active profile and turns the HTTP response into
 * reply text or an error string. run_assistant_chat drives it: store, profile and key first, then
 * URL, body and headers, then the post, with chat_reply reading the result. The small builders
 * work from their arguments alone, while assistant_system_text also reads the workspace and
 * settings when it is called. Failures come back as ready-made text in std::unexpected, and the
 * first one ends the request.
 */
#include "assistant/chat.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "assistant/key_store.h"
#include "assistant/profile_store.h"
#include "assistant/response_text.h"
#include "platform/json_text.h"
#include "platform/utf8.h"
#include "settings/config_summary.h"
#include "workspace/workspace.h"

namespace desk {
namespace {

using nlohmann::json;

// Limits how deep the agent-mode listing goes; the byte bound in workspace_block applies on top of
// it.
constexpr std::uint32_t kListingDepth = 2;

// The registered reason phrases (RFC 9110 and the IANA status code registry).
constexpr std::pair<long, std::string_view> kReasonPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// The result points into store.profiles, so the store must outlive it and stay unmodified. With
// duplicate ids the first profile wins, and an active id that matches no profile gives null.
const AssistantProfile* active_profile(const AssistantStore& store) {
  for (const auto& profile : store.profiles) {
    if (profile.id == store.active_profile_id) return &profile;
  }
  return nullptr;
}

// A header value is sent as it stands, so a line break in it (a key file
// saved with a trailing newline, say) would end the header early and start
// another one. Such a request is not sent at all. The text names the header,
// never its value: the value may be the key.
std::optional<std::string> unsafe_header(const std::vector<std::string>& headers) {
  for (const auto& header : headers) {
    const auto colon = header.find(':');
    const std::string_view value = std::string_view(header).substr(colon + 1);
    // The explicit length of 3 keeps the NUL in the search set; built from the bare literal, the
    // view would stop before it and look for CR and LF only.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
      return "请求头 " + header.substr(0, colon) +
             " 含有回车、换行或空字符，请求未发送（请检查 API Key 是否带有多余的换行）";
    }
  }
  return std::nullopt;
}

// Gives nothing, rather than an error, for a document of another shape, so chat_reply has one case
// to handle. A null content counts as absent because it is not a string.
std::optional<std::string> reply_content(const json& document) {
  static const json::json_pointer kContent("/choices/0/message/content");
  try {
    // An empty choices array answers false here, so at() below is reached only when the whole path
    // exists.
    if (!document.contains(kContent)) return std::nullopt;
    const json& content = document.at(kContent);
    if (!content.is_string()) return std::nullopt;
    return content.get<std::string>();
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// A const at namespace scope is normally private to its source file; the extern declaration in
// chat.h is what lets other files link to this one.
const std::string_view kAssistantPrompt =
    "你是 Torvin Desk 配置助手。帮助用户配置 apiUrl/apiKey/model、理解权限与浏览器设置、"
    "浏览工作区文件。回答简洁，中文优先。不要泄露 API Key。";

std::string chat_completions_url(std::string_view api_url) {
  // For example, "host/v1//" is cut to "host/v1" and becomes "host/v1/chat/completions", while
  // "host/api/" becomes "host/api/v1/chat/completions". An empty base, or one of slashes only,
  // leaves just "/v1/chat/completions".
  const auto end = api_url.find_last_not_of('/');
  const std::string_view base = end == std::string_view::npos ? std::string_view{}
                                                              : api_url.substr(0, end + 1);
  std::string url(base);
  url += base.ends_with("/v1") ? "/chat/completions" : "/v1/chat/completions";
  return url;
}

std::string workspace_block(std::string_view cwd, const Result<WorkspaceListing>& listing) {
  std::string block = "\n\n工作区: ";
  block += cwd;
  block += "\n文件样本:\n";
  // A failed listing still leaves the working directory and the heading in the prompt; its error
  // is not passed on, and the chat goes ahead.
  if (!listing) return block;
  // Whole paths only, up to the bound; a line then says that more exist.
  std::size_t used = 0;
  // Starts from the listing's own flag, so the closing line appears whether the lister or the byte
  // bound below stopped early.
  bool cut = listing->cut;
  for (std::size_t i = 0; i < listing->paths.size(); ++i) {
    const std::string& path = listing->paths[i];
    // Each path is charged one byte for a newline. With 32760 bytes used, a 7-byte path just fits
    // the 32768 bound and an 8-byte path does not. The first path that does not fit ends the
    // sample, even if a later one is shorter.
    if (used + path.size() + 1 > kMaxContextListingBytes) {
      cut = true;
      break;
    }
    if (i > 0) block += '\n';
    block += path;
    used += path.size() + 1;
  }
  if (cut) {
    // When even the first path was too long nothing has been written, and the heading already
    // ended its line, so no extra newline is needed.
    if (used > 0) block += '\n';
    block += kListingCutText;
  }
  return block;
}

std::string settings_block(std::string_view summary) {
  std::string block = "\n\n";
  block += summary;
  return block;
}

std::string assistant_system_text(std::string_view mode) {
  std::string text(kAssistantPrompt);
  // The comparison is exact, so any other mode, "Agent" included, sends the prompt alone and reads
  // neither workspace nor settings.
  if (mode != "agent") return text;
  // A path may hold bytes that are not UTF-8, so it is converted before it joins text that will be
  // sent as JSON.
  text += workspace_block(lossy_utf8(get_workspace_cwd_inner().string()),
                          list_workspace_entries(kListingDepth));
  text += settings_block(config_summary_text());
  return text;
}

std::string chat_request_body(std::string_view model, std::string_view system_text,
                              std::string_view message) {
  json messages = json::array();
  messages.push_back(json{{"role", "system"}, {"content", system_text}});
  messages.push_back(json{{"role", "user"}, {"content", message}});
  // Each inner pair starts with a string, which makes nlohmann::json build an object here and not
  // an array. Its default object type sorts the keys, whatever order they are written in.
  const json body{{"messages", std::move(messages)}, {"model", model}, {"temperature", 0.2}};
  // With the replace handler, invalid UTF-8 in the message or system text becomes U+FFFD; the
  // default handler would throw from dump.
  return body.dump(-1, ' ', /*ensure_ascii=*/false, json::error_handler_t::replace);
}

std::string status_line(long status) {
  std::string line = std::to_string(status) + " ";
  for (const auto& [code, phrase] : kReasonPhrases) {
    if (code == status) return line + std::string(phrase);
  }
  // A code outside the table, such as 299, gives "299 <unknown status code>".
  return line + "<unknown status code>";
}

std::expected<std::string, std::string> chat_reply(const HttpResponse& response) {
  // Anything outside 200 to 299 is an error, redirects included: a 301 that arrives here is
  // reported as "API 301 Moved Permanently: " and the body text.
  if (response.status < 200 || response.status > 299) {
    return std::unexpected("API " + status_line(response.status) + ": " +
                           decode_response_text(response.body, response.content_type));
  }
  auto parsed = parse_json_text(response.body);
  if (!parsed) return std::unexpected("响应不是有效的 JSON: " + parsed.error().text());
  const json document = std::move(*parsed);
  // An empty string is still a reply, since the optional holds a value; only missing or non-string
  // content falls through to the error below.
  if (auto content = reply_content(document)) return std::move(*content);
  return std::unexpected(std::string("空响应"));
}

// Fields not set here keep the defaults of HttpLimits.
HttpLimits chat_http_limits() {
  HttpLimits limits;
  limits.connect = std::chrono::seconds(15);
  limits.total = std::chrono::minutes(5);
  limits.max_body_bytes = 16 * 1024 * 1024;
  return limits;
}

std::expected<std::string, std::string> run_assistant_chat(const std::string& message,
                                                           const std::string& mode,
                                                           const HttpLimits& limits) {
  // Kept for the whole function, because profile points into it.
  const AssistantStore store = load_assistant_store();
  const AssistantProfile* profile = active_profile(store);
  if (profile == nullptr) return std::unexpected(std::string("未配置助手 Profile"));
  // Reading may also move a key file into the keyring. It comes before the body is built, so a
  // missing key ends the request without listing the workspace.
  const std::optional<std::string> key = DESK_TRY(assistant_keys().read(profile->id, profile->name));
  if (!key) return std::unexpected(std::string("缺少 API Key"));

  const std::string url = chat_completions_url(profile->api_url);
  const std::string body =
      chat_request_body(profile->model, assistant_system_text(mode), message);
  const std::vector<std::string> headers = {"Authorization: Bearer " + *key,
                                            "Content-Type: application/json"};
  // Must run before the post. The body needs no such check, since JSON escapes line breaks in the
  // message.
  if (auto refused = unsafe_header(headers)) return std::unexpected(std::move(*refused));

  // A failed post returns through DESK_TRY, so chat_reply sees only responses that arrived,
  // whatever their status.
  return chat_reply(DESK_TRY(http_post(url, headers, body, limits)));
}

}  // namespace desk

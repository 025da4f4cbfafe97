// A chat-completions service on loopback that records every request as it
// arrived and answers with whatever the test says.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "platform/unique_fd.h"

namespace desk::test {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;

  [[nodiscard]] std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct CannedResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

class FakeChatServer {
 public:
  using Responder = std::function<CannedResponse(const RecordedRequest&)>;

  FakeChatServer();
  ~FakeChatServer();
  FakeChatServer(const FakeChatServer&) = delete;
  FakeChatServer& operator=(const FakeChatServer&) = delete;

  // "http://127.0.0.1:<port>"
  [[nodiscard]] std::string base() const;
  void respond(Responder responder);
  void respond(CannedResponse response);
  [[nodiscard]] std::vector<RecordedRequest> requests();
  // Waits until `count` requests have arrived; false on time-out.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit);

 private:
  void answer(const httplib::Request& req, httplib::Response& res);

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  Responder responder_;
  std::vector<RecordedRequest> requests_;
};

// Takes one request on loopback and keeps its bytes exactly as they came,
// for what a parsing server would tidy away (such as trailing blanks in a
// header value). Answers with a completion "ok".
class RawCapture {
 public:
  RawCapture();
  ~RawCapture();
  RawCapture(const RawCapture&) = delete;
  RawCapture& operator=(const RawCapture&) = delete;

  [[nodiscard]] std::string base() const;
  // The request line, headers and body; empty until one has arrived.
  [[nodiscard]] std::string request();

 private:
  void serve_one();

  UniqueFd listener_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::string raw_;
};

// A reply with `content` at /choices/0/message/content.
[[nodiscard]] std::string completion_with(const std::string& content);

}  // namespace desk::test

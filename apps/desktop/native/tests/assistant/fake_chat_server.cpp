/*
 * Runs two small HTTP services on loopback for the tests. One lets httplib parse each request,
 * records it, wakes any waiter and then asks the current responder for the reply; the other reads
 * a single connection from a bare socket and keeps its bytes before answering. Each binds a port
 * picked by the system, starts its thread in the constructor and joins it in the destructor, so
 * the address can be used as soon as the object exists. A mutex in each object guards what its
 * thread shares with the test.
 */
#include "fake_chat_server.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace desk::test {

namespace {
// Keeps the length, so an offset found in the result also fits the original text; serve_one()
// relies on that. The unsigned char matters because tolower is undefined for negative values.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}
}  // namespace

FakeChatServer::FakeChatServer() {
  // Set before the thread starts, so it needs no lock.
  responder_ = [](const RecordedRequest&) { return CannedResponse{200, completion_with("ok")}; };
  // The body is only read for routed handlers, so every method gets one.
  const auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    answer(req, res);
  };
  server_.Get(".*", handler);
  server_.Post(".*", handler);
  server_.Put(".*", handler);
  server_.Patch(".*", handler);
  server_.Delete(".*", handler);
  port_ = server_.bind_to_any_port("127.0.0.1");
  // Thrown before the thread exists, so no joinable thread is left behind.
  if (port_ <= 0) throw std::runtime_error("cannot bind the fake chat server");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() only ends a server that is already running.
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeChatServer::~FakeChatServer() {
  // Must come before the join, as listen_after_bind() returns only once the server is stopped.
  server_.stop();
  thread_.join();
}

void FakeChatServer::answer(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest recorded{req.method, req.path, {}, req.body};
  for (const auto& [name, value] : req.headers) recorded.headers.emplace(lower(name), value);
  // Copied under the lock but called outside it: a responder may block, or call
  // wait_for_requests(), which takes the same mutex.
  Responder responder;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the reply goes out, so a client that has its answer will find its request in
    // requests().
    requests_.push_back(recorded);
    responder = responder_;
  }
  arrived_.notify_all();
  const CannedResponse canned = responder(recorded);
  res.status = canned.status;
  res.set_content(canned.body, canned.content_type.c_str());
}

std::string FakeChatServer::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeChatServer::respond(Responder responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

void FakeChatServer::respond(CannedResponse response) {
  respond([response](const RecordedRequest&) { return response; });
}

std::vector<RecordedRequest> FakeChatServer::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool FakeChatServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Counts every request since construction and returns at once if enough have already come.
  return arrived_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

std::string completion_with(const std::string& content) {
  const nlohmann::json reply = {
      {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}}}};
  return reply.dump();
}

}  // namespace desk::test

namespace desk::test {

RawCapture::RawCapture() {
  listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  // The port stays zero, which asks the system for a free one; getsockname() reads it back.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener_.get(), 1) != 0 ||
      ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot listen for the raw capture");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve_one(); });
}

// On Linux the shutdown wakes a blocked accept4(), so the join ends even if no request ever came.
RawCapture::~RawCapture() {
  ::shutdown(listener_.get(), SHUT_RDWR);
  thread_.join();
}

std::string RawCapture::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string RawCapture::request() {
  std::lock_guard lock(mutex_);
  return raw_;
}

void RawCapture::serve_one() {
  UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!conn) return;
  std::string raw;
  char buffer[4096];
  // Unknown until the blank line after the headers is seen. With 100 bytes before it and a
  // Content-Length of 20, reading stops at 100 + 4 + 20 = 124 bytes.
  std::size_t wanted = std::string::npos;
  while (wanted == std::string::npos || raw.size() < wanted) {
    const ssize_t n = ::read(conn.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    raw.append(buffer, static_cast<std::size_t>(n));
    const auto end = raw.find("\r\n\r\n");
    if (wanted == std::string::npos && end != std::string::npos) {
      const auto at = lower(raw.substr(0, end)).find("content-length:");
      const std::size_t length = at == std::string::npos ? 0 : std::stoul(raw.substr(at + 15));
      wanted = end + 4 + length;
    }
  }
  {
    std::lock_guard lock(mutex_);
    // Stored before the reply is written, so the caller sees the whole request once it has its
    // answer.
    raw_ = raw;
  }
  const std::string body = completion_with("ok");
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                            "Connection: close\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)!::write(conn.get(), reply.data(), reply.size());
}

}  // namespace desk::test

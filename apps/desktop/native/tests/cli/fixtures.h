// Fixtures shared by the CLI and update suites: loopback HTTP servers and
// torvin-desk-invoke's raw reply lines (member order included).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

#include "platform/process.h"
#include "support/test_support.h"

namespace desk::test {

// An HTTP server on 127.0.0.1 that answers GETs from a table of canned replies;
// paths it does not know get a 404 with an empty body.
class LoopbackServer {
 public:
  // A default reply is a 200 with an empty body and a Content-Length.
  struct Reply {
    int status = 200;
    std::string body;
    bool chunked = false;  // sent without a Content-Length
  };

  // The port is bound here and the server is running before the constructor returns, so base() can
  // be used at once.
  LoopbackServer() {
    server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      // The handler runs on the server's threads while the test may call answer() or requested(),
      // so the lock guards both containers.
      std::lock_guard lock(mutex_);
      // Recorded before the lookup, so paths that end in a 404 are listed too.
      requested_.push_back(request.path);
      auto found = replies_.find(request.path);
      if (found == replies_.end()) {
        response.status = 404;
        return;
      }
      const Reply reply = found->second;
      response.status = reply.status;
      if (!reply.chunked) {
        response.set_content(reply.body, "application/json");
        return;
      }
      // The provider runs after this handler has returned and its locals are gone, so it shares
      // ownership of its own copy of the body.
      auto body = std::make_shared<std::string>(reply.body);
      response.set_chunked_content_provider(
          "application/json", [body](std::size_t offset, httplib::DataSink& sink) {
            // Sends at most 64 KiB per call: a body of 100000 bytes goes out as 65536 and then
            // 34464. An empty body writes nothing and finishes on the first call.
            const std::size_t n = std::min<std::size_t>(64 * 1024, body->size() - offset);
            if (n > 0) sink.write(body->data() + offset, n);
            if (offset + n >= body->size()) sink.done();
            return true;
          });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Thrown before the thread is started, so no running thread is left to join.
    if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only reaches a server that is already running.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackServer() {
    // stop() makes the listening call return; without it join() would wait forever, and destroying
    // an unjoined thread ends the process.
    server_.stop();
    thread_.join();
  }
  // The handler and the thread hold this object's address, so it must stay where it was built.
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // May be called while the server runs; a second reply for the same path replaces the first.
  void answer(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    replies_[path] = std::move(reply);
  }
  // Returns a copy in order of arrival, with repeated requests kept.
  std::vector<std::string> requested() {
    std::lock_guard lock(mutex_);
    return requested_;
  }
  [[nodiscard]] std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::map<std::string, Reply> replies_;
  std::vector<std::string> requested_;
};

// Accepts connections into its backlog and never answers them.
class SilentServer {
 public:
  // The kernel completes connections for a listening socket by itself, so a client connects and
  // then waits for a reply until its own timeout.
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in the address is zero, so bind picks a free one, and getsockname then reads back
    // which it was.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot open a silent loopback port");
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  [[nodiscard]] std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Runs torvin-desk-invoke on the given request lines and returns its output
// lines exactly as written.
inline std::vector<std::string> invoke_raw_lines(
    const std::filesystem::path& scratch, const std::vector<std::string>& requests,
    std::vector<std::pair<std::string, std::string>> env) {
  std::string input;
  for (const auto& line : requests) input += line + "\n";
  const auto requests_file = scratch / "requests.jsonl";
  write_file(requests_file, input);
  ProcessSpec launch;
  launch.program = "/bin/sh";
  // The shell takes the first argument after the script as $0, the program, and the next as $1,
  // the file for its standard input. The quotes keep paths with spaces whole, and exec replaces
  // the shell with the program.
  launch.args = {"-c", "exec \"$0\" < \"$1\"", TORVIN_DESK_INVOKE_PATH, requests_file.string()};
  launch.extra_env = std::move(env);
  auto run = run_to_completion(launch, std::chrono::seconds(120));
  if (!run) throw std::runtime_error(run.error());
  std::vector<std::string> lines;
  std::string_view rest = run->out;
  // Splits at line feeds without adding an empty line at the end: "a\n\nb\n" gives "a", "" and
  // "b". A last line without a line feed is still returned.
  while (!rest.empty()) {
    const auto feed = rest.find('\n');
    lines.emplace_back(rest.substr(0, feed));
    rest.remove_prefix(feed == std::string_view::npos ? rest.size() : feed + 1);
  }
  return lines;
}

}  // namespace desk::test

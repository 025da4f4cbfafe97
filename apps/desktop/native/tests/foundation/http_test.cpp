// The HTTP client keeps to what was asked: no redirect from https to http,
// no redirect at all for a request with a body, and clear errors.
#include <httplib.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "platform/http.h"

namespace desk {
namespace {

// A real HTTP server on the loopback address that lives as long as the object. The listen loop
// runs on its own thread from the constructor to the destructor, so each test that builds one
// starts with its own port and a zero count.
class LoopbackServer {
 public:
  LoopbackServer() {
    server_.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("fine", "text/plain");
    });
    server_.Post("/ok", [this](const httplib::Request& req, httplib::Response& res) {
      ++posts_to_ok;
      res.set_content("got " + req.body, "text/plain");
    });
    for (int status : {301, 302, 303, 307, 308}) {
      const std::string path = "/redirect-" + std::to_string(status);
      // The handler calls base() when a request arrives, not while the route is set up. At set-up
      // port_ is still 0, and the Location header would point at port 0.
      auto handler = [this, status](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_header("Location", base() + "/ok");
      };
      server_.Get(path, handler);
      server_.Post(path, handler);
    }
    server_.Get("/huge-header", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Huge", std::string(200 * 1024, 'h'));
      res.set_content("never read", "text/plain");
    });
    // Binding comes before the thread starts, so port_ is settled before a test can build a URL
    // from it.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~LoopbackServer() {
    // stop() makes the listen call return; without it join() would wait forever. The join in turn
    // must come before thread_ is destroyed, since destroying a joinable std::thread ends the
    // program.
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Atomic because the handler adds to it on a server thread while the test reads it from its own.
  std::atomic<int> posts_to_ok{0};

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(Http, AGetFollowsRedirectsWithinHttpAndHttps) {
  LoopbackServer server;
  for (int status : {301, 302, 307, 308}) {
    auto response = http_get(server.base() + "/redirect-" + std::to_string(status), HttpLimits{});
    ASSERT_TRUE(response.has_value()) << status << ": " << response.error();
    EXPECT_EQ(response->body, "fine") << status;
  }
}

// The chat request carries the workspace listing, the settings summary and
// the key: a server cannot send it on to another address.
TEST(Http, APostFollowsNoRedirect) {
  LoopbackServer server;
  for (int status : {307, 308}) {
    SCOPED_TRACE(status);
    auto response = http_post(server.base() + "/redirect-" + std::to_string(status),
                              {"Content-Type: application/json"}, "{\"secret\":1}", HttpLimits{});
    // 307 and 308 ask the client to repeat the method and the body at the new address. That ends
    // as an error naming the address and the status.
    ASSERT_FALSE(response.has_value());
    EXPECT_NE(response.error().find(server.base() + "/ok"), std::string::npos) << response.error();
    EXPECT_NE(response.error().find("HTTP " + std::to_string(status)), std::string::npos);
  }
  // These three come back as ordinary responses, so a caller has to look at the status:
  // has_value() alone does not mean the POST reached its goal.
  for (int status : {301, 302, 303}) {
    auto response = http_post(server.base() + "/redirect-" + std::to_string(status), {}, "x", HttpLimits{});
    ASSERT_TRUE(response.has_value()) << status;
    EXPECT_EQ(response->status, status);
  }
  // The zero covers all five redirects above. The direct POST that follows shows that the route
  // does answer, so the count is not zero merely because /ok is broken.
  EXPECT_EQ(server.posts_to_ok.load(), 0);
  auto direct = http_post(server.base() + "/ok", {}, "x", HttpLimits{});
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(direct->body, "got x");
}

TEST(Http, RedirectsFromHttpsStayOnHttps) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://registry.example/torvin/latest", "https"},
      {"HTTPS://registry.example/", "https"},
      {"http://127.0.0.1:9/", "http,https"},
  };
  for (const auto& [url, protocols] : cases) EXPECT_EQ(redirect_protocols_for(url), protocols) << url;
}

TEST(Http, AnOverlongHeaderIsNamedAsSuch) {
  LoopbackServer server;
  auto response = http_get(server.base() + "/huge-header", HttpLimits{});
  ASSERT_FALSE(response.has_value());
  EXPECT_NE(response.error().find("响应头过长"), std::string::npos) << response.error();
}

}  // namespace
}  // namespace desk

/*
 * Drives the fetch plugin through its command interface against a small HTTP server on the
 * loopback address, so redirects, chunked reads and cancelling run over real sockets. The fixture
 * owns one server and one plugin and turns asynchronous answers into futures, on which its helpers
 * wait with a time limit. A typical test opens a request to get an id, sends it to get the status
 * and headers, then reads until the body is done. The server picks its canned answer by path. The
 * scope test calls the URL functions directly and needs no server.
 */
#include "platform/gtk_shell/http_fetch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "desktop/src/lib/encoding.h"

namespace zarim {
namespace {

// A loopback HTTP/1.1 server with canned answers; one connection at a time,
// closed after each response.
class TestServer {
 public:
  // Binds to port 0, so the kernel picks a free port and getsockname reads it back for origin().
  // Listening starts before the thread does, so an early connection queues until serve accepts it.
  TestServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  // The stop flag is set first because it also ends the /stall loop; shutdown then makes a blocked
  // accept4 fail, which lets serve return and the join finish.
  ~TestServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::atomic<bool> release_stall{false};

 private:
  // Requests are handled one after another on this thread, so while /stall holds its connection no
  // other request gets an answer.
  void serve() {
    while (!stop_) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      handle(c);
      close(c);
    }
  }
  // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that hung
  // up, as after a cancel, into an error return instead of a SIGPIPE that would end the test
  // process.
  void send_all(int c, std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(c, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }
  void respond(int c, std::string_view status, std::string_view extra_headers, std::string_view body) {
    std::string r = "HTTP/1.1 " + std::string(status) + "\r\n" + std::string(extra_headers) +
                    "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    send_all(c, r);
    send_all(c, body);
  }
  void handle(int c) {
    std::string req;
    char buf[4096];
    size_t header_end = std::string::npos;
    // The header block may arrive in several pieces, so reading goes on until the blank line that
    // ends it is found.
    while (header_end == std::string::npos) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      req.append(buf, static_cast<size_t>(n));
      header_end = req.find("\r\n\r\n");
    }
    size_t content_length = 0;
    // The position check keeps body text from being taken for a header. The name, colon and blank
    // are 16 characters, and stoul stops at the line end after the digits.
    if (auto at = req.find("Content-Length: "); at != std::string::npos && at < header_end) {
      content_length = std::stoul(req.substr(at + 16));
    }
    // The 4 is the blank-line marker itself. For the 7-byte body "payload" this reads until
    // header_end + 11 bytes are there.
    while (req.size() < header_end + 4 + content_length) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    // From "PUT /echo HTTP/1.1" this takes "PUT" as the method and "/echo" as the path.
    std::string method = req.substr(0, req.find(' '));
    size_t path_start = req.find(' ') + 1;
    std::string path = req.substr(path_start, req.find(' ', path_start) - path_start);
    std::string body = req.substr(header_end + 4);
    if (path == "/hello") {
      respond(c, "200 OK", "X-Test: yes\r\n", "hello world");
    } else if (path == "/big") {
      // 1.5 MiB plus 5 bytes is more than the transfer's 1 MiB buffer, so the transfer has to
      // pause for the reader, and the length is no multiple of the 64 KiB chunk.
      respond(c, "200 OK", "", std::string(1536 * 1024 + 5, 'b'));
    } else if (path == "/redirect-in") {
      // The body "moved" must not show up in what the page reads, since a followed redirect's body
      // is dropped.
      respond(c, "302 Found", "Location: /hello\r\n", "moved");
    } else if (path == "/redirect-out") {
      respond(c, "302 Found", "Location: https://elsewhere.example/hello\r\n", "");
    } else if (path == "/loop") {
      respond(c, "302 Found", "Location: /loop\r\n", "");
    } else if (path == "/see-other") {
      respond(c, "303 See Other", "Location: /echo\r\n", "");
    } else if (path == "/echo") {
      std::string marker;
      if (auto at = req.find("X-Marker: "); at != std::string::npos && at < header_end) {
        marker = req.substr(at + 10, req.find("\r\n", at) - at - 10);
      }
      // Echoes what really arrived as method|marker|body, so a test can check all three with one
      // comparison.
      respond(c, "200 OK", "", method + "|" + marker + "|" + body);
    } else if (path == "/stall") {
      // Promises 100 bytes but sends 4 and keeps the connection open, which leaves the client with
      // headers, a first piece of body and no end.
      send_all(c, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
      while (!release_stall && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else {
      respond(c, "404 Not Found", "", "");
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The plugin is declared after the server and so is destroyed before it; the server is still up
// while the plugin's transfers are torn down.
struct HttpFetchFixture {
  TestServer server;
  HttpFetchPlugin plugin;

  // Allows just this server's origin, including the port chosen at run time, so other hosts and
  // ports are out of scope.
  CommandPermission permission() const {
    return CommandPermission{std::vector<Json>{Json{{"url", server.origin()}}}, {}};
  }

  // Issues a command without waiting. The promise is shared with the callback because the answer
  // may come after this function has returned; a second answer to the same call would make
  // set_value throw.
  std::future<CallAnswer> start(std::string_view cmd, Json request) {
    auto promise = std::make_shared<std::promise<CallAnswer>>();
    auto future = promise->get_future();
    ShellInvocation inv{"plugin:http|" + std::string(cmd), Json{{"request", std::move(request)}},
                        Resolver([promise](CallAnswer a) { promise->set_value(std::move(a)); }), permission()};
    EXPECT_TRUE(plugin.invoke(cmd, inv));
    return future;
  }
  // The time limit turns a command that is never answered into a test failure instead of a hang;
  // the caller then gets a default answer.
  CallAnswer call(std::string_view cmd, Json request) {
    auto f = start(cmd, std::move(request));
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << cmd << " did not answer";
      return {};
    }
    return f.get();
  }
  Json ok(std::string_view cmd, Json request) {
    CallAnswer a = call(cmd, std::move(request));
    EXPECT_TRUE(a.ok) << cmd << ": " << a.json;
    return Json::parse(a.json.empty() ? "null" : a.json);
  }
  // Rejections arrive as a JSON string, quotes included, so parsing yields the plain text to
  // compare.
  std::string rejected(std::string_view cmd, Json request) {
    CallAnswer a = call(cmd, std::move(request));
    EXPECT_FALSE(a.ok) << cmd << ": " << a.json;
    return a.json.empty() ? "" : Json::parse(a.json).get<std::string>();
  }
  std::uint64_t open(Json request) { return ok("fetch", std::move(request)).get<std::uint64_t>(); }
  // Checks the 64 KiB limit on each chunk as well as joining them. The last chunk may be empty,
  // when the transfer ends after its final bytes were already handed out; the loop bound catches a
  // body that never reports done.
  std::string read_all(std::uint64_t rid) {
    std::string body;
    for (int i = 0; i < 10000; ++i) {
      Json part = ok("fetch_read_body", Json{{"rid", rid}});
      auto bytes = base64_decode(part["chunk"].get<std::string>());
      body.append(bytes->begin(), bytes->end());
      EXPECT_LE(bytes->size(), 64u * 1024);
      if (part["done"].get<bool>()) return body;
    }
    ADD_FAILURE() << "body never ended";
    return body;
  }
};

TEST(HttpScope, AdmitsOnlyTheScopeOrigins) {
  CommandPermission p{std::vector<Json>{Json{{"url", "https://api.zarim.ai"}}}, {}};
  FetchScope scope = fetch_scope_from_permission(p);
  // The host's case, an explicit default port and whatever follows the host make no difference to
  // the origin.
  for (std::string_view url : {"https://api.zarim.ai", "https://api.zarim.ai/", "https://API.zarim.ai/v1/x?y#z",
                               "https://api.zarim.ai:443/a"}) {
    EXPECT_TRUE(url_in_scope(url, scope)) << url;
  }
  // Near misses: another scheme or port, the allowed host as a mere prefix or inside a query, user
  // info before a foreign host, and text that is no absolute http(s) URL.
  for (std::string_view url : {"http://api.zarim.ai/", "https://api.zarim.ai:8443/", "https://api.zarim.ai.evil.example/",
                               "https://evil.example/?https://api.zarim.ai", "https://user@evil.example/",
                               "ftp://api.zarim.ai/", "not a url", "/relative", ""}) {
    EXPECT_FALSE(url_in_scope(url, scope)) << url;
  }
  EXPECT_FALSE(url_in_scope("https://api.zarim.ai/", FetchScope{}));  // no scope, nothing admitted
  // The same origin is both allowed and denied here, and the denial has to win.
  CommandPermission denied{std::vector<Json>{Json{{"url", "https://api.zarim.ai"}}}, {Json{{"url", "https://api.zarim.ai/"}}}};
  EXPECT_FALSE(url_in_scope("https://api.zarim.ai/x", fetch_scope_from_permission(denied)));
}

TEST(HttpFetch, GetDeliversHeadersThenTheBodyInChunks) {
  HttpFetchFixture f;
  std::uint64_t rid = f.open(Json{{"method", "GET"}, {"url", f.server.origin() + "/hello"}});
  Json response = f.ok("fetch_send", Json{{"rid", rid}});
  EXPECT_EQ(response["status"], 200);
  EXPECT_EQ(response["statusText"], "OK");
  EXPECT_EQ(response["url"], f.server.origin() + "/hello");
  EXPECT_EQ(response["rid"], rid);
  bool saw_header = false;
  for (const auto& h : response["headers"]) saw_header |= h[0] == "X-Test" && h[1] == "yes";
  EXPECT_TRUE(saw_header) << response.dump();
  EXPECT_EQ(f.read_all(rid), "hello world");
  // Drained: the id is gone.
  EXPECT_EQ(f.rejected("fetch_read_body", Json{{"rid", rid}}), "unknown request id " + std::to_string(rid));

  // The send is answered while the body is still under way; the transfer can finish only because
  // read_all keeps making room in its buffer.
  std::uint64_t big = f.open(Json{{"url", f.server.origin() + "/big"}});
  f.ok("fetch_send", Json{{"rid", big}});
  EXPECT_EQ(f.read_all(big).size(), 1536u * 1024 + 5);
}

TEST(HttpFetch, BodiesAndHeadersAreSentAsGiven) {
  HttpFetchFixture f;
  // The body travels as base64 in the arguments and must reach the server decoded, next to the
  // custom header.
  std::uint64_t rid = f.open(Json{{"method", "PUT"}, {"url", f.server.origin() + "/echo"},
                                  {"headers", Json::array({Json::array({"X-Marker", "m1"})})},
                                  {"body", base64_encode(std::string_view("payload"))}});
  f.ok("fetch_send", Json{{"rid", rid}});
  EXPECT_EQ(f.read_all(rid), "PUT|m1|payload");
}

TEST(HttpFetch, RedirectsAreFollowedOnlyInsideTheScope) {
  HttpFetchFixture f;
  std::uint64_t in = f.open(Json{{"url", f.server.origin() + "/redirect-in"}});
  Json r = f.ok("fetch_send", Json{{"rid", in}});
  EXPECT_EQ(r["status"], 200);
  EXPECT_EQ(r["url"], f.server.origin() + "/hello");
  EXPECT_EQ(f.read_all(in), "hello world");

  // The first URL is in scope, so opening succeeds; the refusal comes from the send, when the
  // second hop is checked.
  std::uint64_t out = f.open(Json{{"url", f.server.origin() + "/redirect-out"}});
  EXPECT_EQ(f.rejected("fetch_send", Json{{"rid", out}}),
            "url not allowed on the configured scope: https://elsewhere.example/hello");

  // With a limit of 3 the server sees four requests: three redirects are followed and the fourth
  // 302 exceeds the budget.
  std::uint64_t loop = f.open(Json{{"url", f.server.origin() + "/loop"}, {"maxRedirections", 3u}});
  EXPECT_EQ(f.rejected("fetch_send", Json{{"rid", loop}}),
            "error following redirect for url (" + f.server.origin() + "/loop): too many redirects");

  // A limit of 0 means redirects are not followed at all, and the 302 itself is handed over as the
  // response.
  std::uint64_t manual = f.open(Json{{"url", f.server.origin() + "/redirect-in"}, {"maxRedirections", 0u}});
  EXPECT_EQ(f.ok("fetch_send", Json{{"rid", manual}})["status"], 302);

  // 303 turns a POST into a GET without its body.
  std::uint64_t post = f.open(Json{{"method", "POST"}, {"url", f.server.origin() + "/see-other"},
                                   {"body", base64_encode(std::string_view("form"))}});
  f.ok("fetch_send", Json{{"rid", post}});
  EXPECT_EQ(f.read_all(post), "GET||");
}

// These refusals, apart from the unknown id, come from the fetch command itself, before there is
// an id to send. The header case carries a line break that would otherwise add a second header
// line to the request.
TEST(HttpFetch, RequestsOutsideTheScopeOrMalformedAreRefusedBeforeAnyConnection) {
  HttpFetchFixture f;
  EXPECT_EQ(f.rejected("fetch", Json{{"url", "https://elsewhere.example/x"}}),
            "url not allowed on the configured scope: https://elsewhere.example/x");
  EXPECT_NE(f.rejected("fetch", Json{{"url", f.server.origin()}, {"method", "TRACE"}}).find("unsupported method"),
            std::string::npos);
  EXPECT_NE(f.rejected("fetch", Json{{"url", f.server.origin()},
                                     {"headers", Json::array({Json::array({"X-A", "1\r\nInjected: 2"})})}})
                .find("invalid header"),
            std::string::npos);
  EXPECT_NE(f.rejected("fetch", Json{{"url", f.server.origin()}, {"body", "%%%"}}).find("Base64"), std::string::npos);
  EXPECT_NE(f.rejected("fetch", Json{{"url", f.server.origin()}, {"extra", 1}}).find("unknown field"), std::string::npos);
  EXPECT_EQ(f.rejected("fetch_send", Json{{"rid", 999u}}), "unknown request id 999");
}

TEST(HttpFetch, CancelStopsAStalledTransferAndAnswersTheWaitingRead) {
  HttpFetchFixture f;
  std::uint64_t rid = f.open(Json{{"url", f.server.origin() + "/stall"}});
  f.ok("fetch_send", Json{{"rid", rid}});
  Json first = f.ok("fetch_read_body", Json{{"rid", rid}});  // waits for the first bytes
  EXPECT_EQ(first["done"], false);
  auto part = base64_decode(first["chunk"].get<std::string>());
  EXPECT_EQ(std::string(part->begin(), part->end()), "part");
  // The 4 bytes are consumed and the server sends no more, so this read stays pending and a second
  // one must be refused rather than queued.
  auto waiting = f.start("fetch_read_body", Json{{"rid", rid}});
  EXPECT_EQ(f.rejected("fetch_read_body", Json{{"rid", rid}}), "a body read is already in progress");
  EXPECT_TRUE(f.ok("fetch_cancel_body", Json{{"rid", rid}}).is_null());
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  CallAnswer a = waiting.get();
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json, "\"Request canceled\"");
  f.server.release_stall = true;
}

// No transfer thread exists yet at this point, so the cancel alone has to end the request and make
// its id unknown.
TEST(HttpFetch, CancelBeforeSendEndsTheRequest) {
  HttpFetchFixture f;
  std::uint64_t rid = f.open(Json{{"url", f.server.origin() + "/hello"}});
  EXPECT_TRUE(f.ok("fetch_cancel", Json{{"rid", rid}}).is_null());
  EXPECT_EQ(f.rejected("fetch_send", Json{{"rid", rid}}), "unknown request id " + std::to_string(rid));
}

}  // namespace
}  // namespace zarim

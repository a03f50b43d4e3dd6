// A browser session on a development server that keeps connections alive and
// closes one that stays idle for 2 s, as most servers do, end to end: the
// driver program with the real runner, its proxy and nested display. Once the
// server closed the page's idle connections, a click, a followed link and a
// snapshot still work; the page's WebSocket, which stays open through the
// idle, still carries messages both ways; a page whose body ends only where
// the server ends its side of the connection loads; and every connection the
// server took is closed once the pages are loaded, but for the last page's
// WebSocket, which the session's stop closes.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/src/browser_tools/testing/browser_driver_fixture.h"
#include "desktop/src/lib/json.h"
#include "desktop/tools/ipc_driver/testing/driver_session.h"

namespace zarim {
namespace {

namespace fs = std::filesystem;
using testing::DriverSession;
using testing::wait_until;

constexpr char kManagedRun[] = "managed-run-idle-0001";

// `npm run dev`: serves the workspace over HTTP/1.1, keeping each connection
// open for the next request and closing it after 2 s without one (or as many
// seconds as the file "idle" says). "/ws" is a WebSocket answering each text
// message with "echo:" and the text. A path under "/ends/" serves that file
// with no length: its body ends where the server shuts its sending side down,
// after which it waits for the client's end. While the file "drop" exists, the
// next request that comes on a connection already used is not answered: the
// file goes and the connection is closed, as when a server closes an idle
// connection just as a request arrives. A path under "/gone" is never
// answered: its connection is closed. One under "/slow/" is answered as the
// rest of its path once the file "answer" exists. connections.log gets
// "open" and "closed" for each connection, "idle" when one is closed for
// being idle, "half-closed" when a body ends so, "dropped" for a request left
// unanswered and the path of each request.
constexpr char kIdleClosingServer[] = R"(#!/usr/bin/python3
import base64, hashlib, http.server, os, socket, struct, threading, time

lock = threading.Lock()
def note(line):
    with lock, open('connections.log', 'a') as log:
        log.write(line + '\n')

class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    timeout = float(open('idle').read()) if os.path.exists('idle') else 2
    served = 0

    def setup(self):
        super().setup()
        note('open')

    def log_message(self, format, *args):
        pass

    def log_error(self, format, *args):
        if 'timed out' in format:
            note('idle')

    def do_GET(self):
        note(self.path)
        self.served += 1
        if self.path.startswith('/gone') or self.served > 1 and os.path.exists('drop'):
            if not self.path.startswith('/gone'):
                os.remove('drop')
            note('dropped')
            self.close_connection = True
            return
        if self.path.startswith('/slow/'):
            while not os.path.exists('answer'):
                time.sleep(0.05)
            self.path = self.path[len('/slow'):]
        if self.path == '/ws':
            return self.websocket()
        if self.path.startswith('/ends/'):
            return self.ended_by_close(self.path[len('/ends/'):])
        return super().do_GET()

    def ended_by_close(self, name):
        with open(os.path.basename(name), 'rb') as page:
            body = page.read()
        self.send_response(200)
        self.send_header('Content-Type', 'text/html; charset=utf-8')
        self.send_header('Cache-Control', 'no-store')
        self.end_headers()
        self.wfile.write(body)
        self.connection.shutdown(socket.SHUT_WR)
        note('half-closed')
        self.connection.settimeout(30)
        while self.connection.recv(4096):
            pass
        self.close_connection = True

    def websocket(self):
        key = self.headers.get('Sec-WebSocket-Key', '') + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11'
        self.send_response(101)
        self.send_header('Upgrade', 'websocket')
        self.send_header('Connection', 'Upgrade')
        self.send_header('Sec-WebSocket-Accept', base64.b64encode(hashlib.sha1(key.encode()).digest()).decode())
        self.end_headers()
        self.connection.settimeout(None)
        self.close_connection = True
        while True:
            head = self.rfile.read(2)
            if len(head) < 2:
                return
            length = head[1] & 0x7f
            if length == 126:
                length = struct.unpack('>H', self.rfile.read(2))[0]
            elif length == 127:
                length = struct.unpack('>Q', self.rfile.read(8))[0]
            mask = self.rfile.read(4) if head[1] & 0x80 else bytes(4)
            data = bytes(b ^ mask[i % 4] for i, b in enumerate(self.rfile.read(length)))
            if head[0] & 0x0f == 8:
                self.connection.sendall(b'\x88\x00')
                return
            if head[0] & 0x0f == 1:
                reply = b'echo:' + data
                self.connection.sendall(bytes([0x81, len(reply)]) + reply)

class Server(http.server.ThreadingHTTPServer):
    def shutdown_request(self, request):
        super().shutdown_request(request)
        note('closed')

server = Server(('127.0.0.1', 0), Handler)
with open('port.part', 'w') as f: f.write(str(server.server_address[1]))
os.rename('port.part', 'port')
server.serve_forever()
)";

class BrowserSessionOnAnIdleClosingServer : public ::testing::Test, protected testing::BrowserDriverFixture {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the launcher";
    ASSERT_NO_FATAL_FAILURE(make_root("zarim-idle-origin"));
    std::ofstream(root() / "tools" / "npm") << kIdleClosingServer;
    fs::permissions(root() / "tools" / "npm", fs::perms(0755));
    const fs::path project = root() / "home" / "project";
    std::ofstream(project / "index.html")
        << "<!doctype html><html><head><meta charset=utf-8><title>Начало</title></head><body>"
           "<p aria-label=ws>ws:connecting</p>"
           "<button aria-label='Пинг'>Пинг</button>"
           "<a href='/next.html' aria-label='Дальше'>Дальше</a>"
           "<a href='/slow/next.html' aria-label='Ждать'>Ждать</a>"
           "<script>"
           "const out = document.querySelector('[aria-label=ws]');"
           "const ws = new WebSocket('ws://' + location.host + '/ws');"
           "ws.onopen = () => { out.textContent = 'ws:open'; };"
           "ws.onmessage = (e) => { out.textContent = 'ws:' + e.data; };"
           "ws.onclose = () => { out.textContent = 'ws:closed'; };"
           "document.querySelector('button').onclick = () => ws.send('ping');"
           "</script></body></html>\n";
    std::ofstream(project / "next.html")
        << "<!doctype html><html><head><meta charset=utf-8><title>Пришли</title></head><body>"
           "<p aria-label='arrived'>arrived</p><a href='/ends/last.html' aria-label='Конец'>Конец</a>"
           "<a href='/gone/away?secret=4f1c#part' aria-label='Пропасть'>Пропасть</a></body></html>\n";
    std::ofstream(project / "last.html")
        << "<!doctype html><html><head><meta charset=utf-8><title>Конец пути</title></head><body>"
           "<p aria-label=ws>ws:connecting</p>"
           "<script>"
           "const ws = new WebSocket('ws://' + location.host + '/ws');"
           "ws.onopen = () => { document.querySelector('[aria-label=ws]').textContent = 'ws:open'; };"
           "</script></body></html>\n";
    ASSERT_NO_FATAL_FAILURE(start_servers(std::nullopt));
  }

  std::vector<std::string> server_log() const {
    std::vector<std::string> lines;
    std::ifstream in(root() / "home" / "project" / "connections.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  long logged(const std::string& what) const {
    const auto lines = server_log();
    return std::count(lines.begin(), lines.end(), what);
  }
  // Connections the server took and has not closed.
  long open_connections() const { return logged("open") - logged("closed"); }

  // A session on the project's server, whose managed run `operation`
  // starts: the arguments naming it ({"session_id": …}), or null once a
  // failed step has been reported. `port` gets the server's port.
  Json start_session(DriverSession& driver, const std::string& operation, std::string& port) {
    port = open_project_with_server(driver, kManagedRun, operation);
    EXPECT_FALSE(port.empty());
    if (port.empty()) return nullptr;
    const Json started = output_of(tool(driver, "browser_start",
                                        Json{{"origin", "http://127.0.0.1:" + port},
                                             {"managed_run_id", kManagedRun},
                                             {"viewport_width", 800},
                                             {"viewport_height", 600}},
                                        true));
    EXPECT_EQ(started["kind"], "started") << started.dump() << driver.stderr_text();
    if (started["kind"] != "started") return nullptr;
    return Json{{"session_id", started["status"]["sessionId"]}};
  }

  // The snapshot once `done` holds for it (a page still loading is refused
  // with a soft failure until it has loaded).
  Json snapshot_when(DriverSession& driver, const Json& session, const std::function<bool(const Json&)>& done) {
    Json shown;
    EXPECT_TRUE(wait_until([&] {
      shown = output_of(tool(driver, "browser_snapshot", session, false));
      return shown["kind"] == "snapshot" && done(shown["snapshot"]);
    })) << shown.dump();
    return shown;
  }
  static std::string text_of(const Json& snapshot, std::string_view name) {
    const Json node = node_named(snapshot, name);
    return node.is_object() ? node["text"].get<std::string>() : std::string();
  }

  Json click(DriverSession& driver, const Json& session, const Json& shown, std::string_view name) {
    Json arguments = session;
    arguments["snapshot_id"] = shown["snapshot"]["snapshotId"];
    arguments["node_id"] = node_named(shown["snapshot"], name)["nodeId"];
    return output_of(tool(driver, "browser_click", arguments, true));
  }
};

TEST_F(BrowserSessionOnAnIdleClosingServer, EveryActionAfterTheIdleWorksAndNothingStaysOpen) {
  auto driver = start_driver();
  ASSERT_TRUE(driver->started());
  std::string port;
  const Json session = start_session(*driver, "operation-0000087001", port);
  ASSERT_FALSE(session.is_null());
  Json shown = snapshot_when(*driver, session, [](const Json& s) { return text_of(s, "ws") == "ws:open"; });

  // The server closes the page's kept-alive connections; the WebSocket alone
  // stays open, and carries a message each way after the idle.
  ASSERT_TRUE(wait_until([&] { return logged("idle") >= 1 && open_connections() == 1; }))
      << ::testing::PrintToString(server_log());
  EXPECT_EQ(click(*driver, session, shown, "Пинг")["kind"], "interaction");
  snapshot_when(*driver, session, [](const Json& s) { return text_of(s, "ws") == "ws:echo:ping"; });

  // A followed link after the idle: a new connection, the page arrives.
  shown = follow_link(*driver, session, snapshot_when(*driver, session, [](const Json&) { return true; }), "Дальше");
  ASSERT_EQ(shown["snapshot"]["title"], "Пришли") << shown.dump();
  ASSERT_TRUE(wait_until([&] { return open_connections() == 0; })) << ::testing::PrintToString(server_log());

  // A page whose body ends with the server's end of its side: it loads, and
  // the browser's end of its side closes that connection too.
  EXPECT_EQ(click(*driver, session, shown, "Конец")["kind"], "interaction");
  snapshot_when(*driver, session,
                [](const Json& s) { return s["title"] == "Конец пути" && text_of(s, "ws") == "ws:open"; });
  EXPECT_EQ(logged("half-closed"), 1) << ::testing::PrintToString(server_log());
  EXPECT_TRUE(wait_until([&] { return open_connections() == 1; })) << ::testing::PrintToString(server_log());

  // Stopping the session closes the WebSocket the page still holds.
  const Json stopped = output_of(tool(*driver, "browser_stop", session, true));
  EXPECT_EQ(stopped["kind"], "stopped") << stopped.dump();
  EXPECT_TRUE(wait_until([&] { return open_connections() == 0; })) << ::testing::PrintToString(server_log());
  EXPECT_EQ(driver->end(), 0);
  const std::string log = driver->stderr_text();
  EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
}

TEST_F(BrowserSessionOnAnIdleClosingServer, ARequestTheServerClosedTheConnectionOnIsSentAgainOnANewOne) {
  // The page's connection stays open until the link is followed.
  std::ofstream(root() / "home" / "project" / "idle") << "120";
  auto driver = start_driver();
  ASSERT_TRUE(driver->started());
  std::string port;
  const Json session = start_session(*driver, "operation-0000087002", port);
  ASSERT_FALSE(session.is_null());
  const Json shown = snapshot_when(*driver, session, [](const Json& s) { return text_of(s, "ws") == "ws:open"; });

  std::ofstream(root() / "home" / "project" / "drop").close();
  EXPECT_EQ(follow_link(*driver, session, shown, "Дальше")["snapshot"]["title"], "Пришли");
  const auto lines = server_log();
  EXPECT_EQ(logged("dropped"), 1) << ::testing::PrintToString(lines);
  EXPECT_EQ(logged("/next.html"), 2) << ::testing::PrintToString(lines);
  EXPECT_EQ(output_of(tool(*driver, "browser_stop", session, true))["kind"], "stopped");
  EXPECT_EQ(driver->end(), 0);
}

TEST_F(BrowserSessionOnAnIdleClosingServer, APageThatIsSlowOrCannotLoadIsSaidInTheLog) {
  auto driver = start_driver();
  ASSERT_TRUE(driver->started());
  std::string port;
  const Json session = start_session(*driver, "operation-0000087003", port);
  ASSERT_FALSE(session.is_null());
  const std::string session_id = session["session_id"].get<std::string>();
  const std::string said = "zarim: browser session " + session_id + ": ";
  const auto log_has = [&](const std::string& text) {
    return wait_until([&] { return driver->stderr_text().find(said + text) != std::string::npos; });
  };
  const Json not_ready = Json::parse(R"({"kind":"operation_failed","code":"BROWSER_INVALID_TRANSITION"})");

  // A site that takes long to answer: the page is refused as not ready, the
  // log says the site has not answered, and the page comes once it does.
  Json shown = snapshot_when(*driver, session, [](const Json& s) { return s["title"] == "Начало"; });
  EXPECT_EQ(click(*driver, session, shown, "Ждать")["kind"], "interaction");
  EXPECT_TRUE(wait_until([&] { return output_of(tool(*driver, "browser_snapshot", session, false)) == not_ready; }));
  EXPECT_TRUE(log_has("the page has been loading for 15 s: the site has not answered its request")) << driver->stderr_text();
  std::ofstream(root() / "home" / "project" / "answer").close();
  shown = snapshot_when(*driver, session, [](const Json& s) { return s["title"] == "Пришли"; });

  // A page that cannot load: refused as not ready, with the same reply,
  // and the log names the address (not its query) and why.
  EXPECT_EQ(click(*driver, session, shown, "Пропасть")["kind"], "interaction");
  EXPECT_TRUE(log_has("the page http://127.0.0.1:" + port + "/gone/away did not load: ")) << driver->stderr_text();
  EXPECT_EQ(output_of(tool(*driver, "browser_snapshot", session, false)), not_ready);
  EXPECT_EQ(output_of(tool(*driver, "browser_screenshot", session, false)), not_ready);
  EXPECT_EQ(output_of(tool(*driver, "browser_stop", session, true))["kind"], "stopped");
  EXPECT_EQ(driver->end(), 0);
  const std::string log = driver->stderr_text();
  EXPECT_EQ(log.find("4f1c"), std::string::npos) << log;
  EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
}

}  // namespace
}  // namespace zarim

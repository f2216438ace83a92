// The tools page, its event stream and the SOCKS page over real loopback
// HTTP, with the real ping and recorded SOCKS and monitor switches.
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <httplib.h>

#include "fakes/speedtest/fake_speedtest.h"
#include "handlers/handlers.h"
#include "support/loopback_socket.h"
#include "support/temp_dir.h"
#include "webserver/webserver.h"

namespace kv::handlers {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The data of each event of a server-sent event stream.
std::vector<std::string> Events(const std::string& body) {
  std::vector<std::string> events;
  size_t at = 0;
  for (size_t end; (end = body.find("\n\n", at)) != std::string::npos; at = end + 2) {
    const std::string event = body.substr(at, end - at);
    EXPECT_THAT(event, StartsWith("data: "));
    events.push_back(event.substr(6));
  }
  EXPECT_EQ(at, body.size()) << "a partial event at the end";
  return events;
}

// Whether a process runs with exactly this command line.
bool ProcessRuns(const std::string& cmdline) {
  DIR* proc = opendir("/proc");
  bool found = false;
  while (const dirent* entry = readdir(proc)) {
    std::ifstream file(std::string("/proc/") + entry->d_name + "/cmdline");
    std::stringstream text;
    text << file.rdbuf();
    if (text.str() == cmdline) found = true;
  }
  closedir(proc);
  return found;
}

class ToolsPageTest : public ::testing::Test {
 protected:
  ToolsPageTest() : store_(dir_.path() / "data"), sessions_(elib::SessionKey{7}) {
    EXPECT_TRUE(store_.Open());
    BuildTemplatesHTML();
    site_.sessions = &sessions_;
    site_.node_config = [] {
      models::Config config;
      config.Wireguard.SecureIP = "100.64.0.7";
      config.Wireguard.PrivateDNS = "edge-test.kalvesta";
      return config;
    };
    site_.edge_config = [] { return emodels::EdgeConfig{}; };
    site_.store = &store_;
    site_.socks_switch = [this](bool on) { Record(on ? "socks on" : "socks off"); };
    site_.socks_running = [] { return true; };
    site_.monitor_switch = [this](bool on) { Record(on ? "monitor on" : "monitor off"); };
    site_.monitor_running = [] { return false; };
    site_.tool_slots = &tool_slots_;
    server_.ManageServer(true);
    const elib::Session session = sessions_.Start(elib::Session{elib::Auth{"admin", true, true}, ""});
    cookie_ = "user-session=" + sessions_.CookieValue(session);
    token_ = session.csrf;
  }

  httplib::Client Client() const { return httplib::Client("127.0.0.1", server_.BoundPort()); }
  httplib::Headers Headers() const { return {{"Cookie", cookie_}}; }
  httplib::Result Get(const std::string& target) { return Client().Get(target.c_str(), Headers()); }
  // A post of a page of the site: its origin, and the form with the token
  // unless the test leaves it out.
  httplib::Result Post(const std::string& path, const std::string& form, bool with_token = true) {
    httplib::Headers headers = Headers();
    headers.emplace("Origin", "http://127.0.0.1:" + std::to_string(server_.BoundPort()));
    const std::string body = with_token ? form + "&csrf=" + token_ : form;
    return Client().Post(path.c_str(), headers, body, "application/x-www-form-urlencoded");
  }

  void Record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  kv::testing::TempDir dir_;
  emodels::Store store_;
  elib::Sessions sessions_;
  elib::ToolSlots tool_slots_;
  Site site_;
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::string cookie_;
  std::string token_;
  webserver::WebServerInst server_{"127.0.0.1", "0", Router(site_)};
};

TEST_F(ToolsPageTest, PingStreamsEachLineAsAnEventThenEnds) {
  auto res = Get("/tools/stream?dest=127.0.0.1&action=ping");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/event-stream");
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-cache");
  const std::vector<std::string> events = Events(res->body);
  ASSERT_GE(events.size(), 5u);
  EXPECT_THAT(events[0], StartsWith("PING 127.0.0.1"));
  EXPECT_THAT(events[1], HasSubstr("from 127.0.0.1"));
}

TEST_F(ToolsPageTest, WithoutADestinationNothingRuns) {
  for (const char* target : {"/tools/stream?action=ping", "/tools/stream?action=socks&value=true",
                             "/tools/stream?dest=&action=monitor&value=true"}) {
    auto res = Get(target);
    ASSERT_TRUE(res) << target;
    EXPECT_EQ(res->status, 200) << target;
    EXPECT_EQ(res->body, "") << target;
  }
  EXPECT_TRUE(Calls().empty());
}

TEST_F(ToolsPageTest, RefusedDestinationsStreamTheReasonAndRunNothing) {
  for (const char* dest : {"-f", "a%3Bb", "a%20b"}) {
    auto res = Get(std::string("/tools/stream?action=ping&dest=") + dest);
    ASSERT_TRUE(res);
    const std::vector<std::string> events = Events(res->body);
    ASSERT_EQ(events.size(), 1u) << dest;
    EXPECT_THAT(events[0], HasSubstr("refused")) << dest;
  }
  auto trace = Get("/tools/stream?action=trace&dest=--help");
  ASSERT_TRUE(trace);
  EXPECT_THAT(Events(trace->body), ElementsAre(HasSubstr("must not begin with \"-\"")));
}

// Where traceroute is missing (the set-up installs it), a trace says so
// instead of ending without a word.
TEST_F(ToolsPageTest, ATraceWithoutTracerouteSaysItIsNotInstalled) {
  const kv::testing::TempDir no_programs;
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", no_programs.path().c_str(), 1);
  auto res = Get("/tools/stream?dest=127.0.0.1&action=trace");
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(res);
  EXPECT_THAT(Events(res->body), ElementsAre("traceroute is not installed"));
}

// The switches of before, a plain link any page could make the browser
// follow, switch nothing: the stream only reports.
TEST_F(ToolsPageTest, TheStreamSwitchesNothing) {
  for (const char* query : {"action=socks&value=true", "action=socks&value=false", "action=monitor&value=true",
                            "action=monitor&value=no", "action=unknown&value=true"}) {
    auto res = Get(std::string("/tools/stream?dest=x&") + query);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "") << query;
  }
  EXPECT_TRUE(Calls().empty());
}

TEST_F(ToolsPageTest, TheSwitchesArePostsWithTheFormToken) {
  for (const char* action : {"socks-start", "socks-stop", "monitor-start", "monitor-stop", "other"}) {
    auto res = Post("/tools", std::string("action=") + action);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 303) << action;
    EXPECT_EQ(res->get_header_value("Location"), "/tools");
  }
  EXPECT_THAT(Calls(), ElementsAre("socks on", "socks off", "monitor on", "monitor off"));
  // Without the token, or with another, nothing runs.
  for (const std::string& form : {std::string("action=socks-start"), std::string("action=socks-start&csrf=x")}) {
    auto refused = Post("/tools", form, false);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403) << form;
    EXPECT_THAT(refused->body, HasSubstr("Reload the page")) << form;
  }
  EXPECT_EQ(Calls().size(), 4u);
}

TEST_F(ToolsPageTest, ABrowserThatLeavesEndsItsPing) {
  // Four packets take three seconds: a ping gone well before that was
  // ended by the closed connection. 127.0.0.99 names this test's ping.
  constexpr char kCommandLine[] = "ping\0-c\0" "4\0" "127.0.0.99";
  const std::string cmdline(kCommandLine, sizeof kCommandLine);
  util::UniqueFd browser(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in site = kv::testing::Loopback(server_.BoundPort());
  ASSERT_EQ(connect(browser.get(), reinterpret_cast<const sockaddr*>(&site), sizeof site), 0);
  const std::string request = "GET /tools/stream?dest=127.0.0.99&action=ping HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " +
                              cookie_ + "\r\n\r\n";
  ASSERT_EQ(send(browser.get(), request.data(), request.size(), 0), (ssize_t)request.size());
  std::string received;
  char buffer[4096];
  while (received.find("data: PING") == std::string::npos) {
    const ssize_t n = recv(browser.get(), buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0);
    received.append(buffer, n);
  }
  EXPECT_TRUE(ProcessRuns(cmdline));
  browser.reset();
  const auto deadline = std::chrono::steady_clock::now() + 1500ms;
  while (ProcessRuns(cmdline) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(ProcessRuns(cmdline)) << "ping still runs after the browser left";
}

// Two speed tests of one user, held by the service, fill the user's places:
// a third run is answered at once with the message to wait and runs
// nothing. Once they have ended the user may run again.
TEST_F(ToolsPageTest, AThirdRunOfOneUserIsToldToWait) {
  fakes::FakeSpeedTest service(false);
  ::setenv("KALVESTA_SPEEDTEST_URL", service.URL().c_str(), 1);
  service.Hold();
  std::string held_bodies[2];
  {
    std::vector<std::jthread> held;
    for (std::string& body : held_bodies) {
      held.emplace_back([this, &body] {
        httplib::Client client = Client();
        client.set_read_timeout(60, 0);
        if (auto res = client.Get("/tools/stream?dest=x&action=speed", Headers())) body = res->body;
      });
    }
    EXPECT_TRUE(service.WaitForListings(2));
    // Asked for while both hold their places; the service is released
    // whatever the answer, so the held streams can end.
    auto third = Get("/tools/stream?dest=127.0.0.98&action=ping");
    service.Release();
    ASSERT_TRUE(third);
    EXPECT_THAT(Events(third->body), ElementsAre("Another test is still running; please wait for it to finish."));
  }
  for (const std::string& body : held_bodies) EXPECT_THAT(body, HasSubstr("data: Testing with Fake Speed Test:"));
  // A run gives its place back before its stream ends.
  auto again = Get("/tools/stream?dest=x&action=speed");
  ::unsetenv("KALVESTA_SPEEDTEST_URL");
  ASSERT_TRUE(again);
  EXPECT_THAT(again->body, HasSubstr("data: Testing with Fake Speed Test:"));
}

TEST_F(ToolsPageTest, ToolsPageShowsTheToolsAndTheProxyAddress) {
  auto res = Get("/tools");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_THAT(res->body, HasSubstr("Please allow time for the tests to complete."));
  EXPECT_THAT(res->body, HasSubstr("Diagnostic Tools"));
  EXPECT_THAT(res->body, HasSubstr("value=\"8.8.8.8\""));
  EXPECT_THAT(res->body, HasSubstr("100.64.0.7:1080"));
  EXPECT_THAT(res->body, HasSubstr("edge-test.kalvesta:1080"));
  // The switches: each service's state beside a button that says what it does.
  EXPECT_THAT(res->body, HasSubstr(">Running</span>"));
  EXPECT_THAT(res->body, HasSubstr("value=\"socks-stop\">Stop SOCKS</button>"));
  EXPECT_THAT(res->body, HasSubstr(">Stopped</span>"));
  EXPECT_THAT(res->body, HasSubstr("value=\"monitor-start\">Start Monitor</button>"));
  auto posted = Post("/tools", "x=1");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 303);
  EXPECT_EQ(posted->get_header_value("Location"), "/tools");
}

TEST_F(ToolsPageTest, SocksPageSwitchesTheServiceAndComesBack) {
  auto page = Get("/socks");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_THAT(page->body, HasSubstr(">Running</span>"));  // the service runs
  EXPECT_THAT(page->body, HasSubstr("value=\"socks-stop\">Stop SOCKS</button>"));
  EXPECT_THAT(page->body, HasSubstr("100.64.0.7:1080"));
  for (const char* action : {"socks-start", "socks-stop", "other"}) {
    auto res = Post("/socks", std::string("action=") + action);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 303);
    EXPECT_EQ(res->get_header_value("Location"), "/socks");
  }
  EXPECT_THAT(Calls(), ElementsAre("socks on", "socks off"));
}

}  // namespace
}  // namespace kv::handlers

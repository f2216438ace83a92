// The identity servers and the single probes against them, on loopback:
// what the servers answer, how they stop, and what the probes make of
// answers, refusals and silence.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "netwk/identity_support.h"
#include "netwk/scripted_http.h"
#include "netwk/netwk.h"
#include "rpcserver/rpcserver.h"

namespace kv::netwk {
namespace {

using kv::testing::ConnectFrom;
using kv::testing::ConnectTo;
using kv::testing::Exchange;
using kv::testing::IdentityServer;
using kv::testing::ListenOn;
using kv::testing::PortOf;
using kv::testing::ScriptedHttp;

using Clock = std::chrono::steady_clock;

std::string OwnMACList() {
  auto macs = GetMACs();
  return macs ? fmt::format("{}", fmt::join(*macs, ",")) : "";
}

// ---------------------------------------------------------------- host identity server

TEST(HostIDServer, AnswersEveryPathAndMethodWithTheGUIDOfTheMoment) {
  std::mutex mu;
  std::string guid = "0c1e6f0a-guid-one";
  auto options = kv::testing::On("127.0.0.1");
  options.guid = [&] {
    std::lock_guard lock(mu);
    return guid;
  };
  IdentityServer server(static_cast<IdentityServer::Serve>(HostIDServer), options);
  ASSERT_GT(server.port(), 0);

  for (const std::string request : {
           "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
           "GET /any/path?q=1 HTTP/1.0\r\n\r\n",
           "POST /submit HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc",
           "DELETE /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       }) {
    const std::string answer = Exchange("127.0.0.1", server.port(), request);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << request << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n0c1e6f0a-guid-one Hello Kalvesta!\n")) << request << answer;
  }
  {
    std::lock_guard lock(mu);
    guid = "changed-guid";
  }
  EXPECT_EQ(IdentifyRemoteHost("127.0.0.1", {.host_id_port = server.port()}).value_or("?"), "changed-guid");
}

TEST(HostIDServer, PortThatCannotBeServedEndsTheProcessWithStatus1) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int taken = ListenOn("127.0.0.1");
  auto options = kv::testing::On("127.0.0.1", PortOf(taken));
  options.guid = [] { return std::string("g"); };
  EXPECT_EXIT(HostIDServer(options), ::testing::ExitedWithCode(1), "");
  ::close(taken);
}

// True when the server ends the connection within `wait` (with or without
// reading what was sent).
bool ClosedByServer(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

TEST(HostIDServer, ClientsThatStallDoNotShutOthersOutAndAreDroppedSoon) {
  auto server = kv::testing::HostIDOn("127.0.0.1", 0, "guid-x");
  ASSERT_GT(server.port(), 0);
  // Silent, trickling, and one that never ends its head; from eight
  // addresses, each within its share of the slots.
  std::vector<int> stalled;
  for (int i = 0; i < 32; ++i)
    stalled.push_back(ConnectFrom(fmt::format("127.0.0.{}", 10 + i / 4), "127.0.0.1", server.port()));
  for (int fd : stalled) ASSERT_GE(fd, 0);
  const std::string partial = "GET / HTTP/1.1\r\nHost: x\r\n";
  (void)::send(stalled[1], partial.data(), partial.size(), MSG_NOSIGNAL);
  const int oversized = ConnectTo("127.0.0.1", server.port());
  const std::string endless(20 * 1024, 'a');
  (void)::send(oversized, endless.data(), endless.size(), MSG_NOSIGNAL);

  const std::string answer = Exchange("127.0.0.1", server.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(answer,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 23\r\n"
            "Connection: close\r\n\r\nguid-x Hello Kalvesta!\n");
  // Answered while the stalled clients were still held, not after their limit.
  EXPECT_FALSE(ClosedByServer(stalled[0], std::chrono::milliseconds(0)));
  EXPECT_FALSE(ClosedByServer(stalled[1], std::chrono::milliseconds(0)));
  // A head beyond the size bound is dropped unanswered, stalled clients at their limit.
  EXPECT_TRUE(ClosedByServer(oversized, std::chrono::seconds(5)));
  for (int fd : stalled) EXPECT_TRUE(ClosedByServer(fd, std::chrono::seconds(5)));
  for (int fd : stalled) ::close(fd);
  ::close(oversized);
}

// One host's hundreds of idle connections (from
// 127.0.0.2) held the loop's every slot, and another host's probes (from
// 127.0.0.1) waited in the backlog past their limit.
TEST(HostIDServer, OneSourceHoldsAFewSlotsAndOthersAreAnsweredAtOnce) {
  auto server = kv::testing::HostIDOn("127.0.0.1", 0, "guid-x");
  ASSERT_GT(server.port(), 0);
  std::vector<int> idle;
  for (int i = 0; i < 300; ++i) idle.push_back(ConnectFrom("127.0.0.2", "127.0.0.1", server.port()));
  for (int fd : idle) ASSERT_GE(fd, 0);
  int answered = 0;
  for (int i = 0; i < 10; ++i) {
    auto got = IdentifyRemoteHost("127.0.0.1", {.host_id_port = server.port()});  // the default 250 ms limit
    answered += got.has_value() && *got == "guid-x";
  }
  EXPECT_EQ(answered, 10);
  // The flood's excess is closed at once, not left in the backlog: only a
  // few stay held, each until its own limit.
  EXPECT_GE(kv::testing::CountClosedByServer(idle, 296, std::chrono::seconds(1)), 296u);
  for (int fd : idle) ::close(fd);
}

// More hosts than the loop has slots for, each at its share: a newcomer
// still gets a slot (from the host holding the most) instead of the backlog.
TEST(HostIDServer, EverySlotTakenANewcomerIsStillAnsweredAtOnce) {
  auto server = kv::testing::HostIDOn("127.0.0.1", 0, "guid-x");
  ASSERT_GT(server.port(), 0);
  std::vector<int> idle;
  for (int host = 0; host < 70; ++host)  // 280 connections for 256 slots
    for (int i = 0; i < 4; ++i)
      idle.push_back(ConnectFrom(fmt::format("127.0.1.{}", host + 1), "127.0.0.1", server.port()));
  for (int fd : idle) ASSERT_GE(fd, 0);
  int answered = 0;
  for (int i = 0; i < 10; ++i) {
    auto got = IdentifyRemoteHost("127.0.0.1", {.host_id_port = server.port()});
    answered += got.has_value() && *got == "guid-x";
  }
  EXPECT_EQ(answered, 10);
  for (int fd : idle) ::close(fd);
}

// A source's newest connection is served even while the source is at its
// share: its oldest gives up the slot.
TEST(HostIDServer, ASourceAtItsShareIsServedOnItsNewestConnection) {
  auto server = kv::testing::HostIDOn("127.0.0.1", 0, "guid-x");
  ASSERT_GT(server.port(), 0);
  std::vector<int> idle;
  for (int i = 0; i < 16; ++i) idle.push_back(ConnectFrom("127.0.0.3", "127.0.0.1", server.port()));
  const int fresh = ConnectFrom("127.0.0.3", "127.0.0.1", server.port());
  ASSERT_GE(fresh, 0);
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  (void)::send(fresh, request.data(), request.size(), MSG_NOSIGNAL);
  EXPECT_TRUE(kv::testing::ReadAll(fresh, std::chrono::seconds(1)).ends_with("guid-x Hello Kalvesta!\n"));
  // The source's older connections gave up their slots at once, all but
  // the three newest.
  EXPECT_EQ(kv::testing::CountClosedByServer(idle, 13, std::chrono::seconds(1)), 13u);
  ::close(fresh);
  for (int fd : idle) ::close(fd);
}

// ---------------------------------------------------------------- node identity server

TEST(NodeIDServer, IdentifyAnswersTheNodesMACListWhateverTheArgument) {
  IdentityServer server(static_cast<IdentityServer::Serve>(NodeIDServer), kv::testing::On("127.0.0.1"));
  ASSERT_GT(server.port(), 0);
  const ProbeOptions at{.node_id_port = server.port()};
  for (const std::string arg : {"", "anything"}) {
    auto macs = IdentifyRemoteHostRPC("127.0.0.1", arg, at);
    ASSERT_TRUE(macs) << macs.error().msg;
    EXPECT_EQ(*macs, OwnMACList());
  }
}

TEST(NodeIDServer, ReturnsWhenItCannotListen) {
  const int taken = ListenOn("127.0.0.1");
  std::atomic<bool> listened{false};
  auto options = kv::testing::On("127.0.0.1", PortOf(taken));
  options.on_listening = [&](int) { listened = true; };
  NodeIDServer(options);  // returns at once; a hang fails the test by its timeout
  EXPECT_FALSE(listened);
  ::close(taken);
}

TEST(NodeIDServer, StopsServingAtTheShutdownSignal) {
  std::promise<void> listening;
  auto options = kv::testing::On("127.0.0.1");
  options.on_listening = [&](int) { listening.set_value(); };
  std::jthread server([&] { NodeIDServer(options); });
  listening.get_future().wait();
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);  // the server's watch makes it harmless
  server.join();                              // returns: the accept loop ended
}

TEST(NodeIDServer, CallersThatSendNothingDoNotShutOthersOut) {
  IdentityServer server(static_cast<IdentityServer::Serve>(NodeIDServer), kv::testing::On("127.0.0.1"));
  ASSERT_GT(server.port(), 0);
  std::vector<int> idle;  // more than the server serves at once
  for (int i = 0; i < 64; ++i) idle.push_back(ConnectTo("127.0.0.1", server.port()));
  // They are dropped after a short idle limit, and a real caller gets in.
  bool answered = false;
  for (const auto until = Clock::now() + std::chrono::seconds(15); !answered && Clock::now() < until;) {
    answered = IdentifyRemoteHostRPC("127.0.0.1", "", {.node_id_port = server.port()}).has_value();
    if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(answered);
  for (int fd : idle) ::close(fd);
}

// ---------------------------------------------------------------- host identity probe

TEST(IdentifyRemoteHost, WhatItMakesOfWebAnswers) {
  struct Case {
    std::string name, answer;
    bool hold_open;
    std::string want;  // the text, or "error: " and the start of the error
  };
  const std::vector<Case> cases{
      {"ok", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true, "ok"},
      {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found", true,
       "error: non-200 status code: 404"},
      {"greeting", "HTTP/1.1 200 OK\r\nContent-Length: 24\r\n\r\nabc-123 Hello Kalvesta!\n", true, "abc-123"},
      {"body to close", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nplain body", false, "plain body"},
      {"chunked", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n4\r\nabc-\r\n12\r\n9 Hello Kalvesta!\n\r\n0\r\n\r\n",
       true, "abc-9"},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nok", false,
       "error: reading response body: unexpected end of stream"},
      {"body never ends", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nok", true,
       "error: reading response body: timed out"},
      {"not HTTP", "SSH-2.0-something\r\n\r\n", false, "error: executing request: Get \"http://127.0.0.1:"},
      // A chunk size near 2^64 once wrapped the reader's arithmetic and threw.
      {"chunk size near 2^64", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffe\r\nx", true,
       "error: reading response body: answer longer than 65536 bytes"},
      {"length beyond the bound", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\nx", true,
       "error: reading response body: answer longer than 65536 bytes"},
  };
  for (const Case& c : cases) {
    ScriptedHttp server({c.answer, c.hold_open});
    auto got = IdentifyRemoteHost("127.0.0.1", {.host_id_port = server.port()});
    const std::string text = got ? *got : "error: " + got.error().msg;
    if (c.want.starts_with("error: ")) EXPECT_TRUE(text.starts_with(c.want)) << c.name << ": " << text;
    else EXPECT_EQ(text, c.want) << c.name;
    const std::string request = server.LastRequest();
    EXPECT_TRUE(request.starts_with("GET / HTTP/1.1\r\n")) << c.name << ": " << request;
    EXPECT_NE(request.find(fmt::format("\r\nHost: 127.0.0.1:{}\r\n", server.port())), std::string::npos) << request;
    EXPECT_NE(request.find("\r\nConnection: close\r\n"), std::string::npos) << request;
  }
}

// The probe reads what has arrived so far each time more comes: wherever
// the server's answer is cut, the probe reads the same.
TEST(IdentifyRemoteHost, AnswerCutAnywhereIsReadTheSame) {
  const std::vector<std::string> answers{
      "HTTP/1.1 200 OK\r\nX: y\r\n\r\nabc-123 Hello Kalvesta!\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 24\r\n\r\nabc-123 Hello Kalvesta!\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabc-\r\n14\r\n123 Hello Kalvesta!\n\r\n0\r\n\r\n",
  };
  ScriptedHttp server({});
  for (const std::string& answer : answers) {
    for (std::size_t cut = 1; cut < answer.size(); ++cut) {
      server.Rescript({.answer = answer, .cut = cut});
      auto got = IdentifyRemoteHost("127.0.0.1", {.host_id_port = server.port()});
      EXPECT_EQ(got ? *got : "error: " + got.error().msg, "abc-123") << answer << " cut at " << cut;
    }
  }
}

// ---------------------------------------------------------------- failures of both probes

TEST(IdentityProbes, RefusedFailsAtOnceAndSilenceAtTheLimit) {
  using std::chrono::milliseconds;
  const int refused = kv::testing::RefusingPort();
  const int silent_fd = ListenOn("127.0.0.1");  // accepts into its backlog, never answers
  const int silent = PortOf(silent_fd);
  // Refusals get a long limit: they must end long before it.
  const ProbeOptions refused_at{.host_id_port = refused, .node_id_port = refused, .limit = milliseconds(5000)};
  const ProbeOptions silent_at{.host_id_port = silent, .node_id_port = silent};
  struct Case {
    std::string name;
    std::function<util::Result<std::string>()> probe;
    std::string error_start, error_end;
    milliseconds at_least, below;
  };
  const std::vector<Case> cases{
      {"http refused", [&] { return IdentifyRemoteHost("127.0.0.1", refused_at); },
       fmt::format("executing request: Get \"http://127.0.0.1:{}\": ", refused), "connection refused", milliseconds(0),
       milliseconds(2500)},
      {"http silent", [&] { return IdentifyRemoteHost("127.0.0.1", silent_at); }, "executing request: ",
       "timed out after 250 ms", milliseconds(240), milliseconds(2000)},
      {"call refused", [&] { return IdentifyRemoteHostRPC("127.0.0.1", "", refused_at); },
       fmt::format("connecting to 127.0.0.1:{}: ", refused), "connection refused", milliseconds(0), milliseconds(2500)},
      // Connected at once; then the reply has its own limit.
      {"call silent", [&] { return IdentifyRemoteHostRPC("127.0.0.1", "", silent_at); },
       "IdServer.Identify at 127.0.0.1:", "timed out after 250 ms", milliseconds(240), milliseconds(2000)},
      {"not an address", [&] { return IdentifyRemoteHostRPC("peer.example", "", refused_at); },
       "connecting to peer.example:", "not an IPv4 address and port", milliseconds(0), milliseconds(2500)},
  };
  for (const Case& c : cases) {
    const auto start = Clock::now();
    auto got = c.probe();
    const auto took = Clock::now() - start;
    ASSERT_FALSE(got) << c.name << ": " << *got;
    EXPECT_TRUE(got.error().msg.starts_with(c.error_start)) << c.name << ": " << got.error().msg;
    EXPECT_TRUE(got.error().msg.ends_with(c.error_end)) << c.name << ": " << got.error().msg;
    EXPECT_GE(took, c.at_least) << c.name;
    EXPECT_LT(took, c.below) << c.name;
  }
  ::close(silent_fd);
}

TEST(IdentifyRemoteHostRPC, ACallServerWithoutTheServiceAnswersItsError) {
  rpcserver::Server plain({.name = ""});
  const int listener = ListenOn("127.0.0.1");
  const int port = PortOf(listener);
  ASSERT_TRUE(plain.Adopt(listener));
  std::jthread loop([&] { plain.Run(); });
  auto got = IdentifyRemoteHostRPC("127.0.0.1", "", {.node_id_port = port});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().msg, "rpc: can't find service IdServer.Identify");
  plain.Stop();
}

}  // namespace
}  // namespace kv::netwk

// The tools page's diagnostics: destination checks, programs streamed line by
// line (and killed when the reader goes), and the speed test against our fake
// service on loopback.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "elib/elib.h"
#include "fakes/speedtest/fake_speedtest.h"

namespace kv::elib {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::vector<std::string> Drain(TextQueue& queue) {
  std::vector<std::string> texts;
  while (auto text = queue.Take()) texts.push_back(*text);
  return texts;
}

TEST(ToolDestination, OnlyHostNamesAndAddresses) {
  struct Case {
    std::string destination;
    bool accepted;
  };
  const Case cases[] = {
      {"127.0.0.1", true},   {"8.8.8.8", true},        {"::1", true},         {"fe80::1", true},
      {"router", true},      {"nas.lan", true},        {"my-host.example", true},
      {"", false},           {"-f", false},            {"-c1000", false},     {"--help", false},
      {"a;b", false},        {"a b", false},           {"$(reboot)", false},  {"a|b", false},
      {"host/24", false},    {"\n", false},            {"a..b", false},
  };
  for (const Case& c : cases) {
    const util::Status checked = CheckToolDestination(c.destination);
    EXPECT_EQ(checked.has_value(), c.accepted) << "destination \"" << c.destination << "\"";
  }
  EXPECT_THAT(CheckToolDestination("-f").error().msg, HasSubstr("must not begin with \"-\""));
  EXPECT_THAT(CheckToolDestination("a;b").error().msg, HasSubstr("host name"));
}

TEST(ToolSlots, TwoRunsPerUserAndFourInAll) {
  constexpr char kWait[] = "Another test is still running; please wait for it to finish.";
  constexpr char kBusy[] = "The node is busy with other tests; please wait a moment and try again.";
  struct Case {
    std::vector<std::string> running;
    std::string user;
    std::string refused;  // empty: granted
  };
  const Case cases[] = {
      {{}, "alice", ""},
      {{"alice"}, "alice", ""},
      {{"alice", "alice"}, "alice", kWait},
      {{"alice", "alice"}, "bob", ""},
      {{"alice", "bob", "carol"}, "dave", ""},
      {{"alice", "alice", "bob"}, "bob", ""},
      {{"alice", "alice", "bob", "bob"}, "carol", kBusy},
      {{"alice", "bob", "carol", "dave"}, "alice", kBusy},
      {{"alice", "alice", "bob", "bob"}, "alice", kWait},
  };
  for (const Case& c : cases) {
    ToolSlots slots;
    std::vector<ToolSlots::Slot> held;
    for (const std::string& user : c.running) {
      auto slot = slots.Take(user);
      ASSERT_TRUE(slot) << user;
      held.push_back(std::move(*slot));
    }
    const auto next = slots.Take(c.user);
    EXPECT_EQ(next ? std::string() : next.error().msg, c.refused)
        << ::testing::PrintToString(c.running) << " + " << c.user;
  }
}

TEST(ToolSlots, APlaceIsFreeAgainOnceItsSlotIsReleasedNotWhenMoved) {
  ToolSlots slots(1, 1);
  auto first = slots.Take("alice");
  ASSERT_TRUE(first);
  ToolSlots::Slot moved = std::move(*first);
  first->Release();  // moved from: holds nothing to give back
  EXPECT_FALSE(slots.Take("alice"));
  moved.Release();
  moved.Release();  // a second release gives nothing back twice
  auto second = slots.Take("alice");
  EXPECT_TRUE(second);
  EXPECT_FALSE(slots.Take("alice"));
  { ToolSlots::Slot ended = std::move(*second); }
  EXPECT_TRUE(slots.Take("alice")) << "a destroyed slot gives its place back";
}

TEST(StreamCommand, PassesEachLineWithoutItsEnd) {
  auto queue = StreamCommand({"printf", "one\\ntwo\\r\\n\\nlast without end"});
  EXPECT_THAT(Drain(*queue), ElementsAre("one", "two", "", "last without end"));
}

TEST(StreamCommand, ADestinationIsOneArgument) {
  // Shell characters reach the program as they are, in one argument.
  auto queue = StreamCommand({"echo", "a;b $(x) | c"});
  EXPECT_THAT(Drain(*queue), ElementsAre("a;b $(x) | c"));
}

TEST(StreamCommand, AMissingProgramSaysItIsNotInstalled) {
  auto queue = StreamCommand({"kalvesta-no-such-program", "127.0.0.1"});
  EXPECT_THAT(Drain(*queue), ElementsAre("kalvesta-no-such-program is not installed"));
}

// A program's complaints come on its standard error: they are lines of the
// stream too.
TEST(StreamCommand, PassesTheProgramsErrorLines) {
  auto queue = StreamCommand({"ls", "/kalvesta-no-such-path"});
  EXPECT_THAT(Drain(*queue), ElementsAre(HasSubstr("/kalvesta-no-such-path")));
}

TEST(StreamCommand, AReaderThatGoesKillsTheProgram) {
  // yes never ends by itself: only the kill on cancel closes the queue.
  auto queue = StreamCommand({"yes", "line"});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(queue->Take(), "line");
  queue->Cancel();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() < deadline) (void)queue->TakeFor(100ms, closed);
  EXPECT_TRUE(closed);
}

TEST(SpeedTestStream, ReportsEveryStepFromTheService) {
  fakes::FakeSpeedTest service;
  auto queue = SpeedTestStream(service.URL());
  const std::vector<std::string> texts = Drain(*queue);
  ASSERT_EQ(texts.size(), 6u);
  EXPECT_EQ(texts[0], "Testing with Fake Speed Test:\n");
  EXPECT_EQ(texts[1], "Server: Loopback Sponsor, Here, Nowhere\n");
  EXPECT_THAT(texts[2], testing::MatchesRegex("Latency: [0-9.]+(ms|s)\n"));
  EXPECT_THAT(texts[3], testing::MatchesRegex("Download speed: [0-9]+\\.[0-9][0-9] Mbps\n"));
  EXPECT_THAT(texts[4], testing::MatchesRegex("Upload speed: [0-9]+\\.[0-9][0-9] Mbps\n"));
  EXPECT_NE(texts[3], "Download speed: 0.00 Mbps\n");
  EXPECT_EQ(texts[5], "Test complete.\n");
  EXPECT_EQ(service.downloads, 1);
  EXPECT_GT(service.uploaded, 0u);
}

// Fields of the wrong type in the service's answers (the service is
// reached over plain HTTP) give empty texts, never an end of the agent.
TEST(SpeedTestStream, AnswersOfTheWrongShapeGiveEmptyFields) {
  httplib::Server service;
  service.Get("/servers", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"name": 5, "servers": [{"sponsor": [], "name": {}, "country": null, "url": 7}]})",
                    "application/json");
  });
  const int port = service.bind_to_any_port("127.0.0.1");
  std::jthread serving([&] { service.listen_after_bind(); });
  while (!service.is_running()) std::this_thread::yield();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  const std::vector<std::string> texts = Drain(*SpeedTestStream(url));
  service.stop();
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[0], "Testing with " + url + ":\n");
  EXPECT_EQ(texts[1], "Server: , , \n");
}

TEST(StreamCommand, ItsSlotIsGivenBackBeforeTheQueueCloses) {
  ToolSlots slots(1, 1);
  for (auto* run : {+[](ToolSlots::Slot slot) { return StreamCommand({"echo", "x"}, std::move(slot)); },
                    +[](ToolSlots::Slot slot) { return StreamCommand({"kalvesta-no-such-program"}, std::move(slot)); },
                    +[](ToolSlots::Slot slot) { return SpeedTestStream("http://127.0.0.1:1", std::move(slot)); }}) {
    auto slot = slots.Take("alice");
    ASSERT_TRUE(slot);
    auto queue = run(std::move(*slot));
    Drain(*queue);
    EXPECT_TRUE(slots.Take("alice")) << "the run ended, its place is free";
  }
}

// A service that lists no server, or cannot be reached, says so after the
// first line instead of ending without a word.
TEST(SpeedTestStream, SaysWhyItEndsAfterItsFirstLine) {
  fakes::FakeSpeedTest without_servers(false);
  EXPECT_THAT(Drain(*SpeedTestStream(without_servers.URL())),
              ElementsAre("Testing with Fake Speed Test:\n", "The speed-test service lists no server to test with.\n"));
  // Nothing listening: the first line names the address, the second why.
  const std::string nowhere = "http://127.0.0.1:1";
  EXPECT_THAT(Drain(*SpeedTestStream(nowhere)),
              ElementsAre("Testing with http://127.0.0.1:1:\n",
                          StartsWith("The speed-test service at http://127.0.0.1:1 cannot be reached: ")));
}

}  // namespace
}  // namespace kv::elib

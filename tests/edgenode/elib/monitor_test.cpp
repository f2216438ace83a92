// The internet monitor without a network: history trimming, time stamps and
// the plug's command escaping; the watching loop with a scripted ping and
// recorded waits; the plug commands against our fake plug on loopback.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "elib/elib.h"
#include "emodels/emodels.h"
#include "support/fake_plug.h"
#include "support/temp_dir.h"

namespace kv::elib {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::SizeIs;
using std::chrono::seconds;

TEST(MonitorHistoryTest, KeepsAtMostElevenLines) {
  struct Case {
    size_t before;
    size_t after;
    std::string oldest_kept;
  };
  for (const Case& c : {Case{0, 1, "t: new"}, Case{10, 11, "t: 0"}, Case{11, 11, "t: 1"}, Case{15, 11, "t: 5"}}) {
    emodels::MonitorLog log;
    for (size_t i = 0; i < c.before; ++i) log.Log.push_back("t: " + std::to_string(i));
    AddHistoryLine(log, "t", "new");
    EXPECT_THAT(log.Log, SizeIs(c.after)) << c.before;
    EXPECT_EQ(log.Log.front(), c.oldest_kept) << c.before;
    EXPECT_EQ(log.Log.back(), "t: new");
  }
}

TEST(MonitorHistoryTest, TimeStampIsZeroPaddedLocalDateAndTime) {
  // 2024-08-13T08:19:05Z, written in the time's own zone.
  EXPECT_EQ(MonitorTimeStamp(util::Time::FromUnix(1723537145)), "2024/08/13 08:19:05");
  EXPECT_EQ(MonitorTimeStamp(util::Time::FromUnix(1723537145, 0, 2 * 3600)), "2024/08/13 10:19:05");
  EXPECT_EQ(MonitorTimeStamp(util::Time::FromUnix(1704164645)), "2024/01/02 03:04:05");
  EXPECT_EQ(MonitorTimeStamp(util::Time::FromUnix(1704146645 + 20 * 3600)), "2024/01/02 18:04:05");
}

TEST(TasmotaPathTest, EscapesTheCommandAsAQueryComponent) {
  const std::pair<std::string, std::string> cases[] = {
      {"Backlog Power off; Delay 100; Power on", "/cm?cmnd=Backlog+Power+off%3B+Delay+100%3B+Power+on"},
      {"PowerOnState 1", "/cm?cmnd=PowerOnState+1"},
      {"PowerOnState", "/cm?cmnd=PowerOnState"},
      {"a&b=c+d/e?f#g%", "/cm?cmnd=a%26b%3Dc%2Bd%2Fe%3Ff%23g%25"},
      {"-_.~", "/cm?cmnd=-_.~"},
      {"\xc3\xbc", "/cm?cmnd=%C3%BC"},
  };
  for (const auto& [command, path] : cases) EXPECT_EQ(TasmotaPath(command), path) << command;
}

TEST(PlugAddressTest, AnAddressOrHostNameWithAnOptionalPort) {
  const std::pair<std::string_view, PlugAddress> accepted[] = {
      {"192.168.1.50", {"192.168.1.50", 80}},   {"192.168.1.50:8080", {"192.168.1.50", 8080}},
      {"plug", {"plug", 80}},                   {"plug-1.lan:65535", {"plug-1.lan", 65535}},
      {"fd00::5", {"fd00::5", 80}},             {"[fd00::5]:1", {"fd00::5", 1}},
      {"[::1]", {"::1", 80}},
  };
  for (const auto& [text, want] : accepted) {
    const auto parsed = ParsePlugAddress(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, want) << text;
  }
  const std::string_view refused[] = {
      "",          "http://192.168.1.50", "192.168.1.50/cm",  "192.168.1.50:0", "192.168.1.50:65536",
      "plug:",     "plug:+80",            "plug:8a",          "plug:80:90",     "999.1.1.1",
      "10.1",      "[fd00::5",            "[fd00::5]8080",    "[plug]:80",      "-plug",
      "a b",       "plug?x=1",            std::string_view("1.2.3.4\0", 8),
  };
  for (std::string_view text : refused) EXPECT_FALSE(ParsePlugAddress(text)) << text;
  EXPECT_THAT(ParsePlugAddress("http://x").error().msg, ::testing::HasSubstr("give an IP address or host name"));
}

TEST(PingTest, RefusesOptionsAsAddresses) {
  EXPECT_FALSE(Ping("-f"));
  EXPECT_FALSE(Ping(""));
}

// A monitor on temporary files whose pings answer from a script and whose
// waits are recorded and pass at once. When the script runs out the loop is
// told to stop, so it ends after that round.
class MonitorLoopTest : public ::testing::Test {
 protected:
  MonitorLoopTest() {
    emodels::MonitorConfig settings = emodels::NewMonitor();
    settings.TargetIP = "192.0.2.1";
    settings.PlugIP = "127.0.0.1:1";  // refuses at once: a plug that is away
    EXPECT_TRUE(emodels::Save(settings, ConfigPath()));
  }

  std::string ConfigPath() const { return dir_.File("monitor-cfg.json"); }
  std::string LogPath() const { return dir_.File("monitor-log.json"); }

  void SetStatus(const std::string& status) {
    emodels::MonitorLog log = emodels::NewMonitorLog();
    log.Status = status;
    ASSERT_TRUE(emodels::Save(log, LogPath()));
  }

  // Runs the loop over the answers; gives the waits, in seconds.
  std::vector<int> Watch(std::deque<bool> answers) {
    std::stop_source stop;
    std::vector<int> waits;
    MonitorInst monitor({.config_path = ConfigPath(),
                         .log_path = LogPath(),
                         .ping =
                             [&](const std::string& target) {
                               EXPECT_EQ(target, "192.0.2.1");
                               const bool answer = answers.front();
                               answers.pop_front();
                               if (answers.empty()) stop.request_stop();
                               return answer;
                             },
                         .sleep = [&](seconds time, std::stop_token) { waits.push_back(static_cast<int>(time.count())); }});
    monitor.MonitorNetwork(stop.get_token());
    return waits;
  }

  std::vector<std::string> History() { return emodels::GetMonitorLog(LogPath()).Log; }

  testing::TempDir dir_;
};

TEST_F(MonitorLoopTest, ThreeFailuresCycleThePowerOnceAndWaitForTheModem) {
  EXPECT_THAT(Watch({false, false, false}), ElementsAre(30, 30, 10, 300, 30));
  const emodels::MonitorLog log = emodels::GetMonitorLog(LogPath());
  EXPECT_EQ(log.Status, "Down");
  EXPECT_EQ(log.ErrorCount, 0);  // reset although the plug did not answer
  EXPECT_THAT(log.Log, ElementsAre(EndsWith(": Network is Down to 192.0.2.1"),
                                   EndsWith(": Rebooting smartplug at 127.0.0.1:1")));
  EXPECT_EQ(log.Log[0].substr(0, 19), log.Log[1].substr(0, 19));  // one time stamp
}

TEST_F(MonitorLoopTest, FailuresCountAcrossSuccessesWhileUp) {
  SetStatus("Up");
  EXPECT_THAT(Watch({false, true, false, false}), ElementsAre(30, 30, 30, 10, 300, 30));
  EXPECT_THAT(History(), SizeIs(2));
  EXPECT_EQ(emodels::GetMonitorLog(LogPath()).Status, "Down");
}

TEST_F(MonitorLoopTest, FirstSuccessIsLoggedOnceAndClearsFailures) {
  EXPECT_THAT(Watch({false, true, true, false, false}), ElementsAre(30, 30, 30, 30, 30));
  const emodels::MonitorLog log = emodels::GetMonitorLog(LogPath());
  EXPECT_EQ(log.Status, "Up");
  EXPECT_EQ(log.ErrorCount, 2);  // the success cleared the first failure
  EXPECT_THAT(log.Log, ElementsAre(EndsWith(": Network is active")));
}

TEST_F(MonitorLoopTest, ADownModemIsCycledAgainAfterEveryLimitOfFailures) {
  EXPECT_THAT(Watch(std::deque<bool>(6, false)), ElementsAre(30, 30, 10, 300, 30, 30, 30, 10, 300, 30));
  EXPECT_THAT(History(), SizeIs(4));
}

// A stop during the boot-time wait ends that wait at once, and no further
// ping is sent.
TEST_F(MonitorLoopTest, StopDuringTheBootWaitEndsTheLoopAtOnce) {
  std::mutex mu;
  std::condition_variable in_boot_wait;
  bool waiting = false;
  int pings = 0;
  auto monitor = std::make_unique<MonitorInst>(MonitorOptions{
      .config_path = ConfigPath(),
      .log_path = LogPath(),
      .ping =
          [&](const std::string&) {
            std::lock_guard lock(mu);
            ++pings;
            return false;
          },
      .sleep =
          [&](seconds time, std::stop_token stop) {
            if (time != seconds(300)) return;
            {
              std::lock_guard lock(mu);
              waiting = true;
            }
            in_boot_wait.notify_all();
            SleepUnlessStopped(time, stop);  // the real wait of five minutes
          }});
  monitor->ManageMonitor(true);
  EXPECT_TRUE(monitor->Running());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(in_boot_wait.wait_for(lock, seconds(10), [&] { return waiting; }));
  }
  const auto stopped_at = std::chrono::steady_clock::now();
  monitor->ManageMonitor(false);
  EXPECT_FALSE(monitor->Running());
  monitor.reset();  // waits for the loop
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, seconds(5));
  EXPECT_EQ(pings, 3);
}

TEST_F(MonitorLoopTest, RestartLeavesTheOldLoopStopped) {
  std::atomic<int> pings = 0;
  MonitorInst monitor({.config_path = ConfigPath(),
                       .log_path = LogPath(),
                       .ping = [&](const std::string&) { return ++pings, true; },
                       .sleep = SleepUnlessStopped});
  const auto await_pings = [&](int n) {
    for (int i = 0; i < 500 && pings < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  monitor.ManageMonitor(true);
  await_pings(1);
  monitor.ManageMonitor(true);  // the first loop is in its 30 s poll: it must not ping again
  await_pings(2);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(pings, 2);
  EXPECT_TRUE(monitor.Running());
  EXPECT_FALSE(monitor.LastScan().IsZero());
}

TEST_F(MonitorLoopTest, StartupWaitsThenStartsOnlyWhenAutoIsSet) {
  for (const bool auto_start : {false, true}) {
    std::vector<int> waits;
    MonitorInst monitor({.config_path = ConfigPath(),
                         .log_path = LogPath(),
                         .ping = [](const std::string&) { return true; },
                         .sleep = [&](seconds time, std::stop_token) { waits.push_back(static_cast<int>(time.count())); },
                         .auto_start = [=] { return auto_start; }});
    monitor.Startup();
    EXPECT_EQ(waits.front(), 10);
    EXPECT_EQ(monitor.Running(), auto_start);
    monitor.ManageMonitor(false);
  }
}

// The plug commands against our fake plug on loopback.
class SmartPlugTest : public MonitorLoopTest {
 protected:
  MonitorInst PlugMonitor(int port) {
    emodels::MonitorConfig settings = emodels::GetMonitor(ConfigPath());
    settings.PlugIP = "127.0.0.1:" + std::to_string(port);
    EXPECT_TRUE(emodels::Save(settings, ConfigPath()));
    return MonitorInst({.config_path = ConfigPath(), .log_path = LogPath(), .plug_timeout = std::chrono::milliseconds(500)});
  }
};

TEST_F(SmartPlugTest, CheckAndProgramFollowThePlugsPowerOnState) {
  const std::string commands = dir_.File("plug.log");
  testing::FakePlug plug({}, {"--listen", "127.0.0.1", "--port", "0", "--log", commands, "--power-on-state", "3"});
  ASSERT_TRUE(plug.ready());
  MonitorInst monitor = PlugMonitor(plug.port());
  EXPECT_FALSE(monitor.SmartPlugOkay());
  EXPECT_TRUE(monitor.SmartPlugProgram());
  EXPECT_TRUE(monitor.SmartPlugOkay());
  monitor.RebootSmartPlug();
  EXPECT_THAT(History(), ElementsAre(EndsWith(": SmartPlug - detected device needs programming"),
                                     EndsWith(": SmartPlug - device has been programmed"),
                                     EndsWith(": SmartPlug - device is working")));
  std::ifstream log(commands);
  std::vector<std::string> sent;
  for (std::string line; std::getline(log, line);) sent.push_back(line);
  EXPECT_THAT(sent, ElementsAre("/cm?cmnd=PowerOnState", "/cm?cmnd=PowerOnState+1", "/cm?cmnd=PowerOnState",
                                "/cm?cmnd=Backlog+Power+off%3B+Delay+100%3B+Power+on"));
}

// A plug that takes the request and never answers costs the time limit,
// not the monitor.
TEST_F(SmartPlugTest, SilentOrAbsentPlugIsRecordedAsNotResponding) {
  testing::FakePlug silent({}, {"--listen", "127.0.0.1", "--port", "0", "--silent"});
  ASSERT_TRUE(silent.ready());
  for (const int port : {silent.port(), 1}) {
    MonitorInst monitor = PlugMonitor(port);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(monitor.SmartPlugOkay());
    EXPECT_FALSE(monitor.SmartPlugProgram());
    monitor.RebootSmartPlug();
    EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(5));
  }
  EXPECT_THAT(History(), SizeIs(4));
  for (const std::string& line : History()) EXPECT_THAT(line, EndsWith(": SmartPlug - device did not respond"));
}

// An address the page would refuse, written into the file by hand, is never
// sent to, whatever listens there.
TEST_F(SmartPlugTest, AHandEditedAddressTheyWouldRefuseReachesNothing) {
  const std::string commands = dir_.File("plug.log");
  testing::FakePlug plug({}, {"--listen", "127.0.0.1", "--port", "0", "--log", commands});
  ASSERT_TRUE(plug.ready());
  const std::string listening = "127.0.0.1:" + std::to_string(plug.port());
  for (const std::string& edited : {"http://" + listening, listening + "/", std::string()}) {
    emodels::MonitorConfig settings = emodels::GetMonitor(ConfigPath());
    settings.PlugIP = edited;
    ASSERT_TRUE(emodels::Save(settings, ConfigPath()));
    MonitorInst monitor(
        {.config_path = ConfigPath(), .log_path = LogPath(), .plug_timeout = std::chrono::milliseconds(500)});
    EXPECT_FALSE(monitor.SmartPlugOkay()) << edited;
    EXPECT_FALSE(monitor.SmartPlugProgram()) << edited;
    monitor.RebootSmartPlug();
  }
  std::ifstream log(commands);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(log), {}), "") << "the plug got a command";
}

}  // namespace
}  // namespace kv::elib

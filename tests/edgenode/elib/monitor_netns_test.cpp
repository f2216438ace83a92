// The internet monitor with the real ping and our fake plug: the edge node
// and the plug in two namespaces joined by a veth pair, the target address
// first without a route (every ping fails at once), then reachable through
// the plug's namespace. Waits are recorded and shortened to nothing.
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "elib/elib.h"
#include "emodels/emodels.h"
#include "support/fake_plug.h"
#include "support/netns.h"
#include "support/temp_dir.h"

namespace kv::elib {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using std::chrono::seconds;

constexpr char kEdge[] = "10.77.0.1/24";
constexpr char kPlug[] = "10.77.0.2";
constexpr char kTarget[] = "10.88.0.1";

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(MonitorNetnsTest, DownLineIsPowerCycledOnceAndComesBack) {
  KV_REQUIRE_NETNS();
  testing::NetNs edge("monedge");
  testing::NetNs plug_ns("monplug");
  ASSERT_TRUE(edge.ok() && plug_ns.ok());
  ASSERT_TRUE(testing::LinkNamespaces(edge, kEdge, plug_ns, std::string(kPlug) + "/24"));
  testing::TempDir dir;
  const std::string commands = dir.File("plug.log");
  testing::FakePlug plug({"ip", "netns", "exec", plug_ns.name()}, {"--listen", kPlug, "--log", commands});
  ASSERT_TRUE(plug.ready());

  emodels::MonitorConfig settings = emodels::NewMonitor();
  settings.TargetIP = kTarget;
  settings.PlugIP = kPlug;
  ASSERT_TRUE(emodels::Save(settings, dir.File("monitor-cfg.json")));

  // The boot-time wait holds until the test has brought the line back.
  std::mutex mu;
  std::condition_variable_any changed;
  std::vector<int> waits;
  bool line_back = false;
  const auto wait_count = [&] {
    std::lock_guard lock(mu);
    return waits.size();
  };
  MonitorInst monitor({.config_path = dir.File("monitor-cfg.json"),
                       .log_path = dir.File("monitor-log.json"),
                       .sleep = [&](seconds time, std::stop_token stop) {
                         std::unique_lock lock(mu);
                         waits.push_back(static_cast<int>(time.count()));
                         changed.notify_all();
                         if (time == seconds(300)) changed.wait(lock, stop, [&] { return line_back; });
                       }});
  // The loop's thread is started from inside the edge namespace, so its
  // pings and plug requests are made there.
  edge.Within([&] { monitor.ManageMonitor(true); });

  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, seconds(20), [&] { return waits.size() == 4; }));
  }
  ASSERT_TRUE(plug_ns.Exec({"ip", "addr", "add", std::string(kTarget) + "/32", "dev", "lo"}));
  ASSERT_TRUE(edge.Exec({"ip", "route", "add", std::string(kTarget) + "/32", "via", kPlug}));
  {
    std::lock_guard lock(mu);
    line_back = true;
  }
  changed.notify_all();
  for (int i = 0; i < 2000 && wait_count() < 7; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  monitor.ManageMonitor(false);

  EXPECT_THAT(std::vector<int>(waits.begin(), waits.begin() + 7), ElementsAre(30, 30, 10, 300, 30, 30, 30));
  EXPECT_THAT(Lines(commands), ElementsAre("/cm?cmnd=Backlog+Power+off%3B+Delay+100%3B+Power+on"));
  const emodels::MonitorLog log = emodels::GetMonitorLog(dir.File("monitor-log.json"));
  EXPECT_EQ(log.Status, "Up");
  EXPECT_EQ(log.ErrorCount, 0);
  EXPECT_THAT(log.Log, ElementsAre(EndsWith(": Network is Down to 10.88.0.1"),
                                   EndsWith(": Rebooting smartplug at 10.77.0.2"), EndsWith(": Network is active")));
}

}  // namespace
}  // namespace kv::elib

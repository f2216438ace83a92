// The nmap driver without the network: the report parser against fixture
// reports, the command line per speed word, refused addresses, and the run
// plumbing through a stand-in `nmap` first in PATH.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "netwk/netwk.h"
#include "scanner/scanner.h"
#include "support/build_paths.h"
#include "support/temp_dir.h"

namespace kv::scanner {
namespace {

using kv::testing::ReadText;
using kv::testing::TempDir;
using kv::testing::WriteText;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::string Report(const std::string& name) { return ReadText(std::string(KV_SOURCE_DIR) + "/tests/edgenode/scanner/reports/" + name); }

TEST(ParseNmapReport, KeepsOnlyOpenPortsInReportOrder) {
  auto scan = ParseNmapReport(Report("mixed_states.xml"));
  ASSERT_TRUE(scan) << scan.error().msg;
  EXPECT_TRUE(scan->found);
  // closed, filtered and open|filtered are all left out
  EXPECT_THAT(scan->open_ports, ElementsAre(22, 554, 8080));
}

TEST(ParseNmapReport, HostsThatAreNotThereAreNotFound) {
  struct Case {
    const char* what;
    std::string xml;
  };
  const std::vector<Case> cases = {
      {"host down", Report("host_down.xml")},
      {"host without an address",
       R"(<nmaprun><host><status state="up"/><ports><port protocol="tcp" portid="22"><state state="open"/></port></ports></host></nmaprun>)"},
  };
  for (const auto& c : cases) {
    auto scan = ParseNmapReport(c.xml);
    ASSERT_TRUE(scan) << c.what << ": " << scan.error().msg;
    EXPECT_FALSE(scan->found) << c.what;
    EXPECT_THAT(scan->open_ports, IsEmpty()) << c.what;
  }
}

TEST(ParseNmapReport, UpHostWithNothingOpenIsFoundWithoutPorts) {
  auto scan = ParseNmapReport(
      R"(<nmaprun><host><address addr="10.0.0.5" addrtype="ipv4"/><ports><port protocol="tcp" portid="80"><state state="closed"/></port></ports></host></nmaprun>)");
  ASSERT_TRUE(scan) << scan.error().msg;
  EXPECT_TRUE(scan->found);
  EXPECT_THAT(scan->open_ports, IsEmpty());
}

TEST(ParseNmapReport, BrokenReportsAreErrors) {
  const std::string open_port = R"(<state state="open"/></port></ports></host></nmaprun>)";
  const std::string host = R"(<nmaprun><host><address addr="10.0.0.5"/><ports><port protocol="tcp" )";
  const std::string truncated = Report("mixed_states.xml").substr(0, 900);
  const std::vector<std::string> broken = {
      "",
      "not xml at all",
      truncated,
      "<nmaprun><host></nmaprun>",
      "<html><body>502 Bad Gateway</body></html>",
      host + R"(portid="http">)" + open_port,
      host + R"(portid="70000">)" + open_port,
      host + R"(portid="0">)" + open_port,
      host + R"(>)" + open_port,
      std::string("<nmaprun>\0</nmaprun>", 20),
  };
  for (const auto& xml : broken) {
    auto scan = ParseNmapReport(xml);
    EXPECT_FALSE(scan) << "accepted: " << xml;
  }
}

TEST(NmapCommand, PortListFollowsTheSpeedWord) {
  auto fast = NmapCommand("192.168.1.20", "fast");
  ASSERT_TRUE(fast) << fast.error().msg;
  EXPECT_THAT(*fast, ElementsAre("nmap", "-n", "-p", "22,23,28,80,443,8443,554,8554,8000,8080,8899,8200,6036,7681,9008", "-T4",
                                 "-Pn", "-oX", "-", "192.168.1.20"));
  for (const char* speed : {"slow", "", "FAST"}) {
    auto other = NmapCommand("10.0.0.1", speed);
    ASSERT_TRUE(other) << other.error().msg;
    EXPECT_THAT(*other, ElementsAre("nmap", "-n", "-p", "1-9999", "-T4", "-Pn", "-oX", "-", "10.0.0.1")) << speed;
  }
}

TEST(NmapCommand, RefusesAnythingButDottedIPv4) {
  const std::vector<std::string> refused = {
      "",
      "-oN/etc/passwd",
      "--script=evil",
      "192.168.1.0/24",
      "192.168.1.1 -oN x",
      "192.168.1",
      "192.168.1.256",
      "192.168.01.1",
      "0x7f.0.0.1",
      "2130706433",
      "fe80::1",
      "camera.lan",
      " 192.168.1.1",
      "192.168.1.1\n",
      std::string("192.168.1.1\0-oN", 15),
  };
  for (const auto& address : refused) {
    EXPECT_FALSE(NmapCommand(address, "fast")) << "accepted: " << address;
    EXPECT_FALSE(RunNmap(address, "fast")) << "ran: " << address;
  }
  for (const char* address : {"0.0.0.0", "255.255.255.255", "10.20.30.40"}) EXPECT_TRUE(netwk::IsDottedIPv4(address)) << address;
}

// Puts a directory first in PATH for one test and restores PATH after.
class FakeNmapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin_.path().string() + ":" + saved_path_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }
  void InstallNmap(const std::string& body) {
    const auto path = bin_.path() / "nmap";
    WriteText(path, "#!/bin/sh\n" + body);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

  TempDir bin_;
  TempDir work_;
  std::string saved_path_;
};

TEST_F(FakeNmapTest, RunsTheArgumentVectorAndKeepsStderrAsWarnings) {
  const std::string args_file = work_.File("args");
  InstallNmap("for a in \"$@\"; do printf '%s\\n' \"$a\" >> " + args_file + "; done\n" +  //
              "echo 'Warning: first' >&2\necho >&2\necho 'Warning: second' >&2\n" +
              "cat " + std::string(KV_SOURCE_DIR) + "/tests/edgenode/scanner/reports/mixed_states.xml\n");
  auto run = RunNmap("192.168.1.20", "fast");
  ASSERT_TRUE(run) << run.error().msg;
  EXPECT_THAT(run->scan.open_ports, ElementsAre(22, 554, 8080));
  EXPECT_THAT(run->warnings, ElementsAre("Warning: first", "Warning: second"));
  EXPECT_EQ(ReadText(args_file), "-n\n-p\n" + std::string(kFastPorts) + "\n-T4\n-Pn\n-oX\n-\n192.168.1.20\n");
}

TEST_F(FakeNmapTest, FailuresAreErrorsAndScanPortsAnswersNothing) {
  struct Case {
    const char* what;
    std::string script;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"failing run", "echo 'Failed to open device' >&2\nexit 1\n", "Failed to open device"},
      {"garbage report", "echo '<nmaprun><host>'\n", "nmap report"},
      {"overlong run", "exec sleep 30\n", "nmap could not scan"},
  };
  for (const auto& c : cases) {
    InstallNmap(c.script);
    auto run = RunNmap("192.168.1.20", "fast", std::chrono::milliseconds(500));
    ASSERT_FALSE(run) << c.what;
    EXPECT_THAT(run.error().msg, HasSubstr(c.message)) << c.what;
  }
  InstallNmap("exit 2\n");
  const PortScan scan = ScanPortsNmap(1, "192.168.1.20", "fast");
  EXPECT_FALSE(scan.found);
  EXPECT_THAT(scan.open_ports, IsEmpty());
}

TEST_F(FakeNmapTest, MissingNmapIsAClearError) {
  ::setenv("PATH", bin_.path().c_str(), 1);  // an empty directory only
  auto run = RunNmap("192.168.1.20", "fast");
  ASSERT_FALSE(run);
  EXPECT_THAT(run.error().msg, HasSubstr("nmap is not installed"));
}

}  // namespace
}  // namespace kv::scanner

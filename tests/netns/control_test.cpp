// The service control against the fake systemctl inside a test node, whose
// /etc/systemd/system is a tmpfs of its own.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "daemon/daemon.h"
#include "support/build_paths.h"
#include "support/node.h"
#include "unitfile/unitfile.h"

namespace kv::testing {
namespace {

const std::string kDriver = std::string(KV_BINARY_DIR) + "/tests/netns/control_driver";
const std::string kFakeBin = std::string(KV_BINARY_DIR) + "/tests/fakes/systemctl/bin";

class Control : public ::testing::Test {
 protected:
  void SetUp() override {
    KV_REQUIRE_NETNS();
    ASSERT_TRUE(node_.ok());
    ASSERT_TRUE(node_.Exec({"mkdir", "-p", "/tmp/systemd"}).has_value());
  }
  std::string Act(const std::string& action) {
    auto out = node_.ExecUnchecked({"env", "PATH=" + kFakeBin + ":/usr/sbin:/usr/bin:/sbin:/bin",
                                    "KALVESTA_FAKE_SYSTEMD_DIR=/tmp/systemd", kDriver, action});
    return out ? out->out : out.error().msg;
  }
  NetNs ns_{"ctl"};
  TestNode node_{ns_};
};

TEST_F(Control, InstallStartStopRestartUninstall) {
  EXPECT_EQ(Act("status"), "status Unknown\n");
  EXPECT_EQ(Act("install"), "status Stopped\n");
  EXPECT_EQ(node_.Read("/etc/systemd/system/kalvesta.service"), unitfile::RenderUnit(kDriver, unitfile::NodeKind::Client));
  EXPECT_EQ(Act("START"), "status Running\n");
  EXPECT_EQ(Act("stop"), "status Stopped\n");
  EXPECT_EQ(Act("restart"), "status Running\n");
  EXPECT_EQ(Act("uninstall"), "status Unknown\n");
  EXPECT_NE(node_.ExecUnchecked({"test", "-e", "/etc/systemd/system/kalvesta.service"})->exit_code, 0);
  const std::string calls = node_.Read("/tmp/systemd/calls.log");
  for (const char* call : {"daemon-reload", "enable kalvesta.service", "start kalvesta.service",
                           "stop kalvesta.service", "restart kalvesta.service", "disable kalvesta.service"})
    EXPECT_NE(calls.find(call), std::string::npos) << call << " in\n" << calls;
}

TEST_F(Control, UnknownActionsAndMissingService) {
  EXPECT_EQ(Act("bogus"),
            "usage: kalvesta [action]\n"
            "valid actions: start, stop, status, restart, install, uninstall\n"
            "status Unknown\n");
  EXPECT_EQ(Act("stop"), "status error: the service is not installed\n");
  EXPECT_EQ(Act("install"), "status Stopped\n");
  // A second install changes nothing and says why.
  EXPECT_EQ(Act("install"), "status error: the service is already installed (/etc/systemd/system/kalvesta.service)\n");
}

TEST_F(Control, AFailedEnableLeavesNoUnitBehind) {
  // A service manager that refuses to enable: the written unit is taken back.
  ASSERT_TRUE(node_.Write("/tmp/systemd/kalvesta.service.fail-enable", ""));
  EXPECT_EQ(Act("install").substr(0, 40), "status error: systemctl enable kalvesta.");
  EXPECT_NE(node_.ExecUnchecked({"test", "-e", "/etc/systemd/system/kalvesta.service"})->exit_code, 0);
  EXPECT_EQ(Act("status"), "status Unknown\n");
}

TEST(Interactive, OnlyTheServiceManagersChildIsTheService) {
  EXPECT_FALSE(daemon::IsInteractiveFor("0123abc", 1));
  EXPECT_TRUE(daemon::IsInteractiveFor("0123abc", 4242));  // a shell of a job the manager started
  EXPECT_TRUE(daemon::IsInteractiveFor(nullptr, 1));       // an orphan adopted by PID 1
  EXPECT_TRUE(daemon::IsInteractiveFor("", 1));
  EXPECT_TRUE(daemon::IsInteractiveFor(nullptr, 4242));
}

}  // namespace
}  // namespace kv::testing

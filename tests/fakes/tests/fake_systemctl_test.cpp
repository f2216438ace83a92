// The fake systemctl: unit state transitions, the answers and exit
// statuses of a missing or failing unit, and the call log.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/build_paths.h"
#include "support/temp_dir.h"
#include "util/util.h"

namespace kv::testing {
namespace {

struct Step {
  std::string args;  // blank-separated
  int exit_code;
  std::string out;  // expected stdout; "~text" means "contains text"
  std::string err = "";
};

class FakeSystemctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir_.path() / "state");
    std::filesystem::create_directory(dir_.path() / "units");
    ::setenv("KALVESTA_FAKE_SYSTEMD_DIR", dir_.File("state").c_str(), 1);
    ::setenv("KALVESTA_FAKE_SYSTEMD_UNIT_DIR", dir_.File("units").c_str(), 1);
  }

  void InstallUnit() {
    WriteText(dir_.path() / "units" / "kalvesta.service",
              "[Unit]\nDescription=Kalvesta WireGuard Agent\n[Service]\nExecStart=/usr/bin/kalvesta\n");
  }

  util::RunOutput Ctl(const std::string& args) {
    std::vector<std::string> argv{std::string(KV_BINARY_DIR) + "/tests/fakes/systemctl/bin/systemctl"};
    for (auto word : util::SplitFields(args)) argv.emplace_back(word);
    auto ran = util::RunUnchecked(argv);
    EXPECT_TRUE(ran.has_value()) << ran.error().msg;
    return ran.value_or(util::RunOutput{-1, "", ""});
  }

  void RunSteps(const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      SCOPED_TRACE(step.args);
      const util::RunOutput got = Ctl(step.args);
      EXPECT_EQ(got.exit_code, step.exit_code);
      if (step.out.starts_with("~")) {
        EXPECT_NE(got.out.find(step.out.substr(1)), std::string::npos) << got.out;
      } else {
        EXPECT_EQ(got.out, step.out);
      }
      if (!step.err.empty()) {
        EXPECT_EQ(got.err, step.err);
      }
    }
  }

  TempDir dir_;
};

TEST_F(FakeSystemctlTest, InstalledUnitMovesThroughEnableStartStopDisable) {
  InstallUnit();
  const std::vector<Step> steps{
      {"is-active kalvesta", 3, "inactive\n"},
      {"is-enabled kalvesta", 1, "disabled\n"},
      {"status kalvesta", 3, "~Active: inactive (dead)"},
      {"daemon-reload", 0, ""},
      {"enable kalvesta", 0, ""},
      {"is-enabled kalvesta.service", 0, "enabled\n"},
      {"start kalvesta", 0, ""},
      {"is-active kalvesta", 0, "active\n"},
      {"status --no-pager kalvesta", 0, "~kalvesta.service - Kalvesta WireGuard Agent"},
      {"status kalvesta", 0, "~Active: active (running)"},
      {"restart kalvesta", 0, ""},
      {"is-active --quiet kalvesta", 0, ""},
      {"show kalvesta -p ActiveState --value", 0, "active\n"},
      {"stop kalvesta", 0, ""},
      {"stop kalvesta", 0, ""},
      {"is-active kalvesta", 3, "inactive\n"},
      {"show kalvesta --property=SubState", 0, "SubState=dead\n"},
      {"disable kalvesta", 0, ""},
      {"is-enabled kalvesta", 1, "disabled\n"},
      {"enable --now kalvesta", 0, ""},
      {"is-active kalvesta", 0, "active\n"},
      {"is-enabled kalvesta", 0, "enabled\n"},
  };
  RunSteps(steps);

  std::string expected_log;
  for (const Step& step : steps) expected_log += step.args + "\n";
  EXPECT_EQ(ReadText(dir_.path() / "state" / "calls.log"), expected_log);
}

TEST_F(FakeSystemctlTest, MissingUnitAnswersLikeTheRealServiceManager) {
  RunSteps({
      {"start kalvesta", 5, "", "Failed to start kalvesta.service: Unit kalvesta.service not found.\n"},
      {"restart kalvesta", 5, "", "Failed to restart kalvesta.service: Unit kalvesta.service not found.\n"},
      {"stop kalvesta", 5, "", "Failed to stop kalvesta.service: Unit kalvesta.service not loaded.\n"},
      {"status kalvesta", 4, "", "Unit kalvesta.service could not be found.\n"},
      {"is-active kalvesta", 3, "inactive\n"},
      {"is-enabled kalvesta", 1, "",
       "Failed to get unit file state for kalvesta.service: No such file or directory\n"},
      {"enable kalvesta", 1, "", "Failed to enable unit: Unit file kalvesta.service does not exist.\n"},
      {"show kalvesta -p LoadState", 0, "LoadState=not-found\n"},
      {"frobnicate kalvesta", 1, "", "Unknown command verb frobnicate.\n"},
  });

  // A unit whose file is removed while it ran is gone, whatever state it had.
  InstallUnit();
  RunSteps({{"start kalvesta", 0, ""}});
  std::filesystem::remove(dir_.path() / "units" / "kalvesta.service");
  RunSteps({{"is-active kalvesta", 3, "inactive\n"}, {"status kalvesta", 4, ""}});
}

TEST_F(FakeSystemctlTest, ScriptedStartFailureLeavesTheUnitFailedUntilItStarts) {
  InstallUnit();
  WriteText(dir_.path() / "state" / "kalvesta.service.fail-start", "");
  RunSteps({
      {"start kalvesta", 1, "", "Job for kalvesta.service failed because the control process exited with error code.\n"},
      {"is-active kalvesta", 3, "failed\n"},
      {"is-failed kalvesta", 0, "failed\n"},
      {"status kalvesta", 3, "~Active: failed"},
  });
  std::filesystem::remove(dir_.path() / "state" / "kalvesta.service.fail-start");
  RunSteps({{"restart kalvesta", 0, ""}, {"is-active kalvesta", 0, "active\n"}, {"is-failed kalvesta", 1, "active\n"}});
}

TEST_F(FakeSystemctlTest, RefusesToRunWithoutItsStateDirectory) {
  ::unsetenv("KALVESTA_FAKE_SYSTEMD_DIR");
  const util::RunOutput got = Ctl("start kalvesta");
  EXPECT_EQ(got.exit_code, 1);
  EXPECT_NE(got.err.find("KALVESTA_FAKE_SYSTEMD_DIR"), std::string::npos);
}

}  // namespace
}  // namespace kv::testing

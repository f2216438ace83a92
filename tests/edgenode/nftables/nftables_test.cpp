// The service and kernel-module helpers against stand-ins first in PATH: the
// fake systemctl and the fake lsmod/modprobe of tests/fakes, so the host's
// own services and modules are never touched.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/logging.h"
#include "nftables/nftables.h"
#include "support/build_paths.h"
#include "support/temp_dir.h"

namespace kv::nftables {
namespace {

using kv::testing::ReadText;
using kv::testing::TempDir;
using kv::testing::WriteText;
using ::testing::HasSubstr;

class NftablesServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* sub : {"systemd", "units", "kmod"}) std::filesystem::create_directory(dir_.path() / sub);
    ::setenv("KALVESTA_FAKE_SYSTEMD_DIR", dir_.File("systemd").c_str(), 1);
    ::setenv("KALVESTA_FAKE_SYSTEMD_UNIT_DIR", dir_.File("units").c_str(), 1);
    ::setenv("KALVESTA_FAKE_KMOD_DIR", dir_.File("kmod").c_str(), 1);
    const std::string path = std::string(KV_BINARY_DIR) + "/tests/fakes/systemctl/bin:" + KV_SOURCE_DIR + "/tests/fakes/kmod/bin:" +
                             std::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);
    logging::EnableLogging(dir_.File("agent.log"), logging::Level::Debug);
  }
  void TearDown() override { logging::ResetToDefault(); }

  void InstallNftablesUnit() { WriteText(dir_.path() / "units" / "nftables.service", "[Service]\n"); }
  void LoadedModules(const std::string& lines) { WriteText(dir_.path() / "kmod" / "loaded", lines); }
  void AvailableModules(const std::string& lines) { WriteText(dir_.path() / "kmod" / "available", lines); }
  std::string Log() const { return ReadText(dir_.File("agent.log")); }

  TempDir dir_;
};

TEST_F(NftablesServiceTest, EnableStartsTheServiceThatIsThenRunning) {
  InstallNftablesUnit();
  EXPECT_FALSE(IsNftablesRunning());
  EXPECT_THAT(Log(), HasSubstr("Failed to detect nftables: systemctl is-active --quiet nftables: exit status 3"));

  ASSERT_TRUE(EnableAndStartNftables().has_value());
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "systemd" / "nftables.service.enabled"));
  EXPECT_TRUE(IsNftablesRunning());
  EXPECT_EQ(ReadText(dir_.File("systemd/calls.log")),
            "is-active --quiet nftables\nenable --now nftables\nis-active --quiet nftables\n");
}

TEST_F(NftablesServiceTest, EnableWithoutTheServiceReturnsAndLogsTheError) {
  auto enabled = EnableAndStartNftables();
  ASSERT_FALSE(enabled.has_value());
  EXPECT_THAT(enabled.error().msg, HasSubstr("systemctl enable --now nftables: exit status 1"));
  EXPECT_THAT(Log(), HasSubstr("Failed to enable nftables: "));
  EXPECT_THAT(Log(), HasSubstr("Unit file nftables.service does not exist."));
  EXPECT_FALSE(IsNftablesRunning());
}

TEST_F(NftablesServiceTest, KernelNftablesNeedsAllFourModulesAsWholeNames) {
  struct Case {
    const char* loaded;
    bool expected;
  };
  const Case cases[] = {
      {"nft_nat\nnft_masq\nnft_chain_nat\nnft_log\n", true},
      {"nf_tables\nnft_log\nnft_chain_nat\nxt_nat\nnft_masq\nnft_nat\n", true},
      {"nft_nat\nnft_masq\nnft_chain_nat\n", false},               // nft_log missing
      {"nft_nat\nnft_masq\nnft_chain_nat\nnft_log_extra\n", false},  // only a longer name
      {"ip_tables\nx_tables\n", false},                             // grep finds nothing
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.loaded);
    LoadedModules(c.loaded);
    EXPECT_EQ(HasKernelNFTables(), c.expected);
  }
}

TEST_F(NftablesServiceTest, RtspHelperIsLoadedAndVerified) {
  AvailableModules("nf_conntrack_rtsp\n");
  EXPECT_TRUE(LoadAndVerifyRtspHelper().has_value());
  EXPECT_EQ(ReadText(dir_.File("kmod/loaded")), "nf_conntrack_rtsp\n");
  // Already loaded: modprobe succeeds again and lsmod still lists it.
  EXPECT_TRUE(LoadAndVerifyRtspHelper().has_value());
}

TEST_F(NftablesServiceTest, RtspHelperMissingFromTheHostIsALoadError) {
  auto loaded = LoadAndVerifyRtspHelper();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_THAT(loaded.error().msg, ::testing::StartsWith("error loading nf_conntrack_rtsp module: modprobe "
                                                        "nf_conntrack_rtsp: exit status 1: modprobe: FATAL: Module "
                                                        "nf_conntrack_rtsp not found"));
}

TEST_F(NftablesServiceTest, RtspHelperLoadedButNotListedIsReported) {
  // A modprobe that succeeds without loading anything (a blacklisted or
  // built-in module looks like this to lsmod).
  const std::string quiet_bin = dir_.File("quiet");
  std::filesystem::create_directory(quiet_bin);
  WriteText(quiet_bin + "/modprobe", "#!/bin/sh\nexit 0\n");
  std::filesystem::permissions(quiet_bin + "/modprobe", std::filesystem::perms::owner_all);
  ::setenv("PATH", (quiet_bin + ":" + std::getenv("PATH")).c_str(), 1);
  LoadedModules("nf_conntrack\nnf_nat\n");

  auto loaded = LoadAndVerifyRtspHelper();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().msg, "nf_conntrack_rtsp module not found in loaded modules");
}

}  // namespace
}  // namespace kv::nftables

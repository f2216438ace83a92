// The kernel-module helpers against stand-ins first in PATH: the fake
// lsmod/modprobe of tests/fakes, so the host's own modules are never touched.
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

class KernelModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir_.path() / "kmod");
    ::setenv("KALVESTA_FAKE_KMOD_DIR", dir_.File("kmod").c_str(), 1);
    const std::string path = std::string(KV_SOURCE_DIR) + "/tests/fakes/kmod/bin:" + std::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);
    logging::EnableLogging(dir_.File("agent.log"), logging::Level::Debug);
  }
  void TearDown() override { logging::ResetToDefault(); }

  void LoadedModules(const std::string& lines) { WriteText(dir_.path() / "kmod" / "loaded", lines); }
  void AvailableModules(const std::string& lines) { WriteText(dir_.path() / "kmod" / "available", lines); }

  TempDir dir_;
};

TEST_F(KernelModuleTest, KernelNftablesNeedsAllFourModulesAsWholeNames) {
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

TEST_F(KernelModuleTest, RtspHelperIsLoadedAndVerified) {
  AvailableModules("nf_conntrack_rtsp\n");
  EXPECT_TRUE(LoadAndVerifyRtspHelper().has_value());
  EXPECT_EQ(ReadText(dir_.File("kmod/loaded")), "nf_conntrack_rtsp\n");
  // Already loaded: modprobe succeeds again and lsmod still lists it.
  EXPECT_TRUE(LoadAndVerifyRtspHelper().has_value());
}

TEST_F(KernelModuleTest, RtspHelperMissingFromTheHostIsALoadError) {
  auto loaded = LoadAndVerifyRtspHelper();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_THAT(loaded.error().msg, ::testing::StartsWith("error loading nf_conntrack_rtsp module: modprobe "
                                                        "nf_conntrack_rtsp: exit status 1: modprobe: FATAL: Module "
                                                        "nf_conntrack_rtsp not found"));
}

TEST_F(KernelModuleTest, RtspHelperLoadedButNotListedIsReported) {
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

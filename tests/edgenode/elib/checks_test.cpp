// The "check" command's dependency checks against the fake lsmod/modprobe of
// tests/fakes first in PATH (or, without them, module listings in temporary
// files), and the /etc/hosts rewrite on temporary files.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "elib/elib.h"
#include "logging/logging.h"
#include "support/build_paths.h"
#include "support/temp_dir.h"

namespace kv::elib {
namespace {

using kv::testing::ReadText;
using kv::testing::TempDir;
using kv::testing::WriteText;
using ::testing::HasSubstr;

// An lsmod listing in the tool's own table form.
std::string Listing(std::initializer_list<std::string_view> lines) {
  std::string out = "Module                  Size  Used by\n";
  for (std::string_view line : lines) out += std::string(line) + "\n";
  return out;
}

TEST(KernelModulesVerdictTest, NftablesBesideTheIptablesMatchesConflicts) {
  struct Case {
    std::string listing;
    bool ok;
  };
  const Case cases[] = {
      // iptables rules on nftables: the compatibility module names the matches
      {Listing({"xt_conntrack 16384 1", "nft_compat 20480 2", "nf_tables 286720 3 nft_compat"}), false},
      {Listing({"nft_nat 16384 0", "xt_MASQUERADE 16384 0"}), false},
      {Listing({"xt_conntrack 16384 0", "xt_MASQUERADE 16384 0"}), true},  // no nftables at all
      {Listing({"nf_tables 286720 0", "nft_ct 16384 0"}), true},
      {Listing({}), true},
  };
  for (const Case& c : cases) {
    const util::Status verdict = KernelModulesVerdict(c.listing);
    EXPECT_EQ(verdict.has_value(), c.ok) << c.listing;
    if (!c.ok) {
      EXPECT_EQ(verdict.error().msg, "kernel has conflicting modules (xt_*)");
    }
  }
}

TEST(MissingNftModulesTest, EachModuleStandsFirstOnALineOrIsBuiltIn) {
  using Modules = std::vector<std::string_view>;
  const std::string all = Listing({"nft_chain_nat 16384 1", "nft_masq 16384 0", "nft_ct 20480 0",
                                   "nft_log 16384 0", "nft_nat 16384 0", "nf_tables 286720 5 nft_nat,nft_log"});
  EXPECT_EQ(MissingNftModules(all, ""), Modules{});
  // nft_masq only in another module's "Used by" column.
  EXPECT_EQ(MissingNftModules(Listing({"nft_chain_nat 16384 1", "nft_ct 20480 0", "nft_log 16384 0",
                                       "nft_nat 16384 0", "nf_tables 286720 5 nft_masq,nft_nat"}),
                              ""),
            Modules{"nft_masq"});
  // A longer name holding the module's name is another module.
  EXPECT_EQ(MissingNftModules(Listing({"nft_chain_nat 16384 1", "nft_masq_ipv4 16384 0", "nft_ct 20480 0",
                                       "nft_log 16384 0", "nft_nat 16384 0"}),
                              ""),
            Modules{"nft_masq"});
  // /proc/modules' own form; the rest built into the kernel, "-" for "_".
  const std::string proc = "nft_nat 16384 0 - Live 0x0000000000000000\nnft_log 16384 0 - Live 0x0000000000000000\n";
  const std::string builtin = "kernel/net/netfilter/nft_ct.ko\nkernel/net/netfilter/nft-masq.ko\n"
                              "kernel/net/netfilter/nft_chain_nat_x.ko\n";
  EXPECT_EQ(MissingNftModules(proc, builtin), Modules{"nft_chain_nat"});
  EXPECT_EQ(MissingNftModules("", ""), Modules(std::begin(kNftModules), std::end(kNftModules)));
}

// The checks run the fake kmod tools, which keep the "loaded" listing; it
// stands for /proc/modules too, which the checks read without lsmod. A user
// who is not root goes through a sudo that simply runs its arguments.
class DependencyCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() / "kmod");
    std::filesystem::create_directories(dir_.path() / "bin");
    WriteText(dir_.path() / "bin" / "sudo", "#!/bin/sh\nexec \"$@\"\n");
    std::filesystem::permissions(dir_.path() / "bin" / "sudo", std::filesystem::perms::owner_all);
    ::setenv("KALVESTA_FAKE_KMOD_DIR", dir_.File("kmod").c_str(), 1);
    saved_path_ = std::getenv("PATH");
    const std::string path = std::string(KV_SOURCE_DIR) + "/tests/fakes/kmod/bin:" + dir_.File("bin") + ":" + saved_path_;
    ::setenv("PATH", path.c_str(), 1);
    Loaded("");
  }
  void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }

  void Loaded(const std::string& lines) { WriteText(dir_.path() / "kmod" / "loaded", lines); }
  void Available(const std::string& lines) { WriteText(dir_.path() / "kmod" / "available", lines); }
  void BuiltIn(const std::string& lines) { WriteText(dir_.path() / "kmod" / "builtin", lines); }
  KernelModuleFiles Kernel() { return {.loaded = dir_.File("kmod/loaded"), .builtin = dir_.File("kmod/builtin")}; }
  // A PATH holding only an empty folder: no nmap, no modprobe.
  void NoTools() {
    std::filesystem::create_directories(dir_.path() / "empty");
    ::setenv("PATH", dir_.File("empty").c_str(), 1);
  }

  TempDir dir_;
  std::string saved_path_;
};

TEST_F(DependencyCheckTest, NftablesLoadsEveryModuleThenFindsThemListed) {
  Available("nft_nat\nnft_log\nnft_ct\nnft_masq\nnft_chain_nat\n");
  EXPECT_TRUE(CheckDependencyNftables(Kernel()).has_value());
  EXPECT_EQ(ReadText(dir_.File("kmod/loaded")), "nft_nat\nnft_log\nnft_ct\nnft_masq\nnft_chain_nat\n");
}

TEST_F(DependencyCheckTest, NftablesStopsAtTheFirstModuleThatWillNotLoad) {
  Available("nft_nat\nnft_log\nnft_masq\nnft_chain_nat\n");  // no nft_ct
  ::testing::internal::CaptureStdout();
  const util::Status ready = CheckDependencyNftables(Kernel());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "the report prints the reason, on its line";
  ASSERT_FALSE(ready.has_value());
  EXPECT_THAT(ready.error().msg, HasSubstr("cannot load nft_ct: "));
  EXPECT_THAT(ready.error().msg, HasSubstr("Module nft_ct not found"));
  EXPECT_EQ(ReadText(dir_.File("kmod/loaded")), "nft_nat\nnft_log\n");  // nft_masq never tried
}

// A host where NAT works need not have modprobe: what the kernel already
// has, loaded or built in, is never loaded again.
TEST_F(DependencyCheckTest, ModulesTheKernelHasNeedNoModprobe) {
  NoTools();
  Loaded("nft_nat 16384 0 - Live 0x0\nnft_log 16384 0 - Live 0x0\nnft_ct 20480 0 - Live 0x0\n");
  BuiltIn("kernel/net/netfilter/nft_masq.ko\nkernel/net/netfilter/nft_chain_nat.ko\n");
  EXPECT_TRUE(CheckDependencyNftables(Kernel()).has_value());
  std::filesystem::remove(dir_.path() / "kmod" / "builtin");  // a kernel without the file
  const util::Status lacking = CheckDependencyNftables(Kernel());
  ASSERT_FALSE(lacking.has_value());
  EXPECT_THAT(lacking.error().msg, HasSubstr("cannot load nft_masq: "));
  EXPECT_THAT(lacking.error().msg, HasSubstr("modprobe nft_masq: no such file or directory"));
  // A kernel that cannot load modules at all (no /proc/modules) has built in
  // whatever it has; nothing is in the way either.
  std::filesystem::remove(dir_.path() / "kmod" / "loaded");
  EXPECT_TRUE(CheckDependencyNftables(Kernel()).has_value());
  EXPECT_TRUE(CheckDependencyKernelModules(Kernel()).has_value());
}

TEST_F(DependencyCheckTest, KernelModulesReadTheLiveListing) {
  Loaded("nf_tables\nnft_compat\nxt_conntrack\n");
  const util::Status conflicting = CheckDependencyKernelModules(Kernel());
  ASSERT_FALSE(conflicting.has_value());
  EXPECT_EQ(conflicting.error().msg, "kernel has conflicting modules (xt_*)");
  Loaded("xt_conntrack\n");
  EXPECT_TRUE(CheckDependencyKernelModules(Kernel()).has_value());
}

TEST_F(DependencyCheckTest, MissingToolsOrAnUnreadableListingAnswerNo) {
  NoTools();
  EXPECT_FALSE(CheckDependencyNmap());
  EXPECT_FALSE(CheckDependencyNftables(Kernel()).has_value());
  const KernelModuleFiles unreadable{.loaded = dir_.File("kmod"), .builtin = ""};  // a folder
  const util::Status modules = CheckDependencyKernelModules(unreadable);
  ASSERT_FALSE(modules.has_value());
  EXPECT_THAT(modules.error().msg, HasSubstr("kernel failed to check modules: read "));
  EXPECT_FALSE(CheckDependencyNftables(unreadable).has_value());
  ::setenv("PATH", saved_path_.c_str(), 1);
  EXPECT_TRUE(CheckDependencyNmap());  // the real nmap the set-up installs
}

TEST(HostsLineTest, OnlyTheLoopbackHostLineChanges) {
  struct Case {
    std::string_view content, name, want;
  };
  const Case cases[] = {
      {"127.0.0.1\tlocalhost\n127.0.1.1 oldname\n::1 localhost\n", "gw1",
       "127.0.0.1\tlocalhost\n127.0.1.1\tgw1\n::1 localhost\n"},
      {"127.0.0.1 localhost\n", "gw1", "127.0.0.1 localhost\n"},                          // no line added
      {"127.0.1.1 a\n127.0.1.1 b", "gw1.site.lan", "127.0.1.1\tgw1.site.lan\n127.0.1.1\tgw1.site.lan"},  // no final line feed kept so
      {"", "gw1", ""},
      // Only a line whose first field is the address itself: not a longer
      // address, not a comment, not an alias field.
      {"127.0.1.10 printer\n# 127.0.1.1 was old\n10.0.0.2 nas 127.0.1.1\n127.0.1.1 gw0\n", "gw1",
       "127.0.1.10 printer\n# 127.0.1.1 was old\n10.0.0.2 nas 127.0.1.1\n127.0.1.1\tgw1\n"},
      {"  127.0.1.1\tgw0 gw0.lan\r\n127.0.1.1.5 x\r\n", "gw1", "127.0.1.1\tgw1\r\n127.0.1.1.5 x\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(WithLoopbackHostLine(c.content, c.name), c.want) << c.content;
}

TEST(HostsLineTest, ValidHostNames) {
  const std::string longest_label(63, 'a');
  for (std::string_view name : std::initializer_list<std::string_view>{"gw1", "GW-1", "edge.site-2.lan", "a", longest_label}) {
    EXPECT_TRUE(IsValidHostname(name)) << name;
  }
  const std::string long_label(64, 'a');
  for (std::string_view name : std::initializer_list<std::string_view>{"", "-gw", "gw-", "gw..lan", ".gw", "gw 1", "gw\n127.0.0.1 bank", "gw\tx", "gw_1",
                                "ünï", std::string_view(long_label)}) {
    EXPECT_FALSE(IsValidHostname(name)) << name;
  }
}

TEST(HostsLineTest, OneLabelOrTheSystemsOwnName) {
  struct Case {
    std::string_view name, system_name;
    bool accepted;
  };
  const Case cases[] = {
      {"gw1", "node.site.lan", true},
      {"GW-1", "", true},
      {"node.site.lan", "node.site.lan", true},
      {"central.kalvesta.net", "node.site.lan", false},  // another host's name for the whole host
      {"node.site.lan", "node", false},
      {"node.site", "node.site.lan", false},
      {"", "", false},
      {"gw_1", "gw_1", false},  // the system's name, but no valid host name
      {"gw1\n10.0.0.1 bank", "node", false},
  };
  for (const Case& c : cases) {
    const util::Status checked = CheckLoopbackHostName(c.name, c.system_name);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.name << " on " << c.system_name;
  }
  EXPECT_THAT(CheckLoopbackHostName("central.kalvesta.net", "gw1").error().msg, HasSubstr("without dots"));
}

class UpdateEtcHostsTest : public ::testing::Test {
 protected:
  void SetUp() override { logging::EnableLogging(dir_.File("agent.log"), logging::Level::Debug); }
  void TearDown() override { logging::ResetToDefault(); }
  TempDir dir_;
};

TEST_F(UpdateEtcHostsTest, RewritesInPlaceKeepingMode) {
  const std::string hosts = dir_.File("hosts");
  WriteText(hosts, "127.0.0.1\tlocalhost\n127.0.1.1\told\n");
  ::chmod(hosts.c_str(), 0644);
  struct stat before {};
  ASSERT_EQ(::stat(hosts.c_str(), &before), 0);

  UpdateEtcHosts("gw1", hosts);

  EXPECT_EQ(ReadText(hosts), "127.0.0.1\tlocalhost\n127.0.1.1\tgw1\n");
  struct stat after {};
  ASSERT_EQ(::stat(hosts.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0644u);
  EXPECT_EQ(after.st_ino, before.st_ino);  // the same file, so a bind mount stays intact
}

TEST_F(UpdateEtcHostsTest, AnotherHostsNameIsRefusedAndModeAndOwnerStay) {
  const std::string hosts = dir_.File("hosts");
  const std::string content = "127.0.0.1\tlocalhost\n127.0.1.10\tprinter\n127.0.1.1\told\n";
  WriteText(hosts, content);
  ASSERT_EQ(::chmod(hosts.c_str(), 0640), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(hosts.c_str(), 4321, 4321), 0);  // another owner, where the test may give one
  }
  struct stat before {};
  ASSERT_EQ(::stat(hosts.c_str(), &before), 0);

  UpdateEtcHosts("central.kalvesta.net", hosts);
  EXPECT_EQ(ReadText(hosts), content);
  EXPECT_THAT(ReadText(dir_.File("agent.log")), HasSubstr("\"central.kalvesta.net\" refused"));

  UpdateEtcHosts("gw1", hosts);
  EXPECT_EQ(ReadText(hosts), "127.0.0.1\tlocalhost\n127.0.1.10\tprinter\n127.0.1.1\tgw1\n");
  struct stat after {};
  ASSERT_EQ(::stat(hosts.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
}

TEST_F(UpdateEtcHostsTest, AnInvalidNameOrAMissingFileChangesNothing) {
  const std::string hosts = dir_.File("hosts");
  const std::string content = "127.0.0.1\tlocalhost\n127.0.1.1\told\n";
  WriteText(hosts, content);
  UpdateEtcHosts("gw1\n10.0.0.1 bank.example", hosts);
  EXPECT_EQ(ReadText(hosts), content);
  UpdateEtcHosts("gw1", dir_.File("missing"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "missing"));
  const std::string log = ReadText(dir_.File("agent.log"));
  EXPECT_THAT(log, HasSubstr("not a valid host name"));
  EXPECT_THAT(log, HasSubstr("missing"));
}

}  // namespace
}  // namespace kv::elib

// What the site's pages read of the host, in namespaces of the test's own:
// the tools stream's ping of a name that does not resolve, run where no
// name server can be reached (loopback only, and resolver settings that
// name a server on that loopback, where nothing listens), shows ping's own
// error line; and the kernel's flags tell a DHCP lease (an address with a
// lifetime) from an address set by hand.
#include <sched.h>
#include <sys/mount.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "elib/elib.h"
#include "support/netns.h"
#include "support/temp_dir.h"

namespace kv::elib {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// The calling thread's own view of /etc/resolv.conf and /etc/nsswitch.conf,
// so no lookup of its programs reaches the machine's name service.
bool LocalResolverOnly(const kv::testing::TempDir& dir) {
  kv::testing::WriteText(dir.File("resolv.conf"), "nameserver 127.0.0.1\n");
  kv::testing::WriteText(dir.File("nsswitch.conf"), "hosts: files dns\n");
  if (::unshare(CLONE_FS | CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  for (const char* name : {"resolv.conf", "nsswitch.conf"}) {
    const std::string target = std::string("/etc/") + name;
    if (::mount(dir.File(name).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
  }
  return true;
}

std::vector<std::string> Drain(TextQueue& queue) {
  std::vector<std::string> texts;
  while (auto text = queue.Take()) texts.push_back(*text);
  return texts;
}

TEST(ToolsNetnsTest, APingOfANameThatDoesNotResolveShowsPingsError) {
  KV_REQUIRE_NETNS();
  kv::testing::NetNs ns("tools");
  ASSERT_TRUE(ns.ok());
  kv::testing::TempDir dir;
  std::vector<std::string> lines;
  ns.Within([&] {
    ASSERT_TRUE(LocalResolverOnly(dir));
    lines = Drain(*StreamCommand({"ping", "-c", "4", "nosuch.invalid"}));
  });
  EXPECT_THAT(lines, ElementsAre(StartsWith("ping: nosuch.invalid: ")));
}

TEST(HostAddressing, TheKernelsLeaseIsDhcpAndAPermanentAddressStatic) {
  KV_REQUIRE_NETNS();
  kv::testing::NetNs ns("addr");
  ASSERT_TRUE(ns.ok());
  ASSERT_TRUE(ns.Exec({"ip", "addr", "add", "10.66.0.2/24", "dev", "lo"}));
  // What a DHCP client adds: the lease's lifetime.
  ASSERT_TRUE(ns.Exec({"ip", "addr", "add", "10.66.1.2/24", "dev", "lo", "valid_lft", "600", "preferred_lft", "600"}));
  ns.Within([] {
    EXPECT_EQ(HostAddressing("10.66.0.2"), Addressing::kStatic);
    EXPECT_EQ(HostAddressing("10.66.1.2"), Addressing::kDhcp);
    EXPECT_EQ(HostAddressing("10.66.2.2"), Addressing::kUnknown);
  });
}

}  // namespace
}  // namespace kv::elib

// The helpers against real `ip`, sysctl and rtnetlink inside a namespace made
// here: a veth pair with addresses and routes, then a namespace with nothing.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "netwk/netwk.h"
#include "support/netns.h"
#include "support/temp_dir.h"

namespace kv::netwk {
namespace {

bool Has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// eth0 (192.168.77.10/24, default route via .1) and kwg0 (100.127.0.1/16)
// are veth ends whose peers also live in the namespace.
class NetwkNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    KV_REQUIRE_NETNS();
    ns_ = std::make_unique<kv::testing::NetNs>("netwk");
    ASSERT_TRUE(ns_->ok());
    for (std::vector<std::string> cmd : std::vector<std::vector<std::string>>{
             {"ip", "link", "add", "eth0", "type", "veth", "peer", "name", "eth0p"},
             {"ip", "link", "add", "kwg0", "type", "veth", "peer", "name", "kwg0p"},
             {"ip", "link", "set", "eth0", "up"},
             {"ip", "link", "set", "eth0p", "up"},
             {"ip", "link", "set", "kwg0", "up"},
             {"ip", "link", "set", "kwg0p", "up"},
             {"ip", "addr", "add", "192.168.77.10/24", "brd", "+", "dev", "eth0"},
             {"ip", "addr", "add", "100.127.0.1/16", "dev", "kwg0"},
             {"ip", "route", "add", "default", "via", "192.168.77.1", "dev", "eth0"},
         }) {
      auto made = ns_->Exec(cmd);
      ASSERT_TRUE(made.has_value()) << made.error().msg;
    }
  }
  std::unique_ptr<kv::testing::NetNs> ns_;
};

TEST_F(NetwkNetns, AddressesAddedAndDeletedThroughIp) {
  ns_->Within([] {
    EXPECT_EQ(GetAddress("eth0").value_or("?"), "192.168.77.10");
    AddAddress("eth0", "192.168.77.20/24");  // becomes a secondary address
    AddAddress("eth0", "192.168.77.20/24");  // already there: logged, not reported
    AddAddress("kwg0", "100.127.5.5/32");

    const auto eth0 = IPAddrShow("eth0");
    ASSERT_EQ(eth0.size(), 2u);
    EXPECT_EQ(eth0[0], (IPInterface{"eth0", "192.168.77.10/24", "192.168.77.10", "24", "192.168.77.10/24", "primary"}));
    EXPECT_EQ(eth0[1].IP, "192.168.77.20");
    EXPECT_EQ(eth0[1].Type, "alias");

    std::vector<std::string> all;
    for (const IPInterface& i : IPAddrShow("")) all.push_back(i.Name + " " + i.CIDR + " " + i.Type);
    EXPECT_EQ(all, (std::vector<std::string>{"lo 127.0.0.1/8 loopback", "eth0 192.168.77.10/24 primary",
                                             "eth0 192.168.77.20/24 alias", "kwg0 100.127.0.1/16 wireguard",
                                             "kwg0 100.127.5.5/32 wireguard"}));
    EXPECT_TRUE(IPAddrShow("nosuch0").empty());

    DeleteAddress("kwg0", "100.127.5.5/32");
    DeleteAddress("kwg0", "100.127.5.5/32");  // gone already: printed, not reported
    EXPECT_EQ(IPAddrShow("kwg0").size(), 1u);
  });
}

TEST_F(NetwkNetns, AddressLookupErrors) {
  ns_->Within([] {
    auto unknown = GetAddress("nosuch0");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_NE(unknown.error().msg.find("nosuch0"), std::string::npos);
    auto bare = GetAddress("eth0p");
    ASSERT_FALSE(bare.has_value());
    EXPECT_EQ(bare.error().msg, "interface eth0p has no ip address");
  });
}

TEST_F(NetwkNetns, RoutesOnAnInterfaceByIpAndByNetlink) {
  ns_->Within([] {
    IPRouteAdd("kwg0", "100.64.7.7");
    IPRouteAdd("kwg0", "10.20.0.0/16");
    IPRouteAdd("kwg0", "10.20.0.0/16");  // exists: ignored
    EXPECT_TRUE(IPRouteExists("kwg0", "100.64.7.7"));
    EXPECT_TRUE(IPRouteExists("kwg0", "100.64.7.7/32"));  // `ip` prints host routes bare
    EXPECT_TRUE(IPRouteExists("kwg0", "10.20.0.0/16"));
    EXPECT_FALSE(IPRouteExists("eth0", "10.20.0.0/16"));
    EXPECT_FALSE(IPRouteExists("eth0", "0.0.0.0/0"));
    EXPECT_FALSE(IPRouteExists("nosuch0", "10.20.0.0/16"));

    auto kwg = IPRoutesByIface("kwg0");
    ASSERT_TRUE(kwg.has_value()) << kwg.error().msg;
    std::sort(kwg->begin(), kwg->end());
    EXPECT_EQ(*kwg, (std::vector<std::string>{"10.20.0.0/16", "100.127.0.0/16", "100.64.7.7/32"}));
    // The default route has no destination; the local table's routes are not listed.
    EXPECT_EQ(IPRoutesByIface("eth0").value_or(std::vector<std::string>{"?"}),
              (std::vector<std::string>{"192.168.77.0/24"}));
    EXPECT_FALSE(IPRoutesByIface("nosuch0").has_value());

    IPRouteDelete("kwg0", "10.20.0.0/16");
    IPRouteDelete("kwg0", "10.20.0.0/16");  // gone: ignored
    EXPECT_FALSE(IPRouteExists("kwg0", "10.20.0.0/16"));
    EXPECT_FALSE(Has(IPRoutesByIface("kwg0").value_or(std::vector<std::string>{}), "10.20.0.0/16"));
  });
}

TEST_F(NetwkNetns, DefaultRouteFacts) {
  // `ip netns exec` mounts the namespace's own sysfs.
  const auto sys_mac = ns_->Exec({"cat", "/sys/class/net/eth0/address"});
  ASSERT_TRUE(sys_mac.has_value());
  const std::string eth0_mac = util::TrimSpace(sys_mac->out);
  ns_->Within([&] {
    EXPECT_TRUE(IsDefaultRoute());
    EXPECT_TRUE(WaitForNetwork(0));
    EXPECT_EQ(GetDefaultInterfaceName().value_or("?"), "eth0");
    EXPECT_EQ(IPRouteShowDefaultInterface(), "eth0");
    EXPECT_EQ(GetDefaultGateway(), "192.168.77.1");
    const DefaultInterface def = GetDefaultInterface();
    EXPECT_EQ(def.name, "eth0");
    EXPECT_EQ(def.address, "192.168.77.10/24");
    EXPECT_EQ(def.mac, eth0_mac);
    EXPECT_EQ(GetDefaultIP(), "192.168.77.10");
    EXPECT_EQ(GetDefaultNetwork(), (std::pair<std::string, std::string>{"192.168.77.0", "24"}));
    // A connected UDP socket learns the source address; nothing is sent.
    EXPECT_EQ(GetAddressOutbound(), "192.168.77.10");

    auto macs = GetMACs();
    ASSERT_TRUE(macs.has_value());
    EXPECT_EQ(macs->size(), 4u);  // the four veth ends; loopback has none
    EXPECT_TRUE(Has(*macs, def.mac));
    EXPECT_EQ(GetMAC(), macs->front());
    EXPECT_EQ(GetMacAddrs().value_or(std::vector<std::string>{}), *macs);
    EXPECT_EQ(GetMacAddr(), GetMAC());
  });
}

TEST_F(NetwkNetns, ForwardingIsSwitchedInTheNamespace) {
  const std::string host_before = kv::testing::ReadText("/proc/sys/net/ipv4/ip_forward");
  ns_->Within([] {
    const Forwarding on = ForwardingSet(true);
    EXPECT_TRUE(on.on);
    EXPECT_FALSE(on.error.has_value());
    const Forwarding off = ForwardingSet(false);
    EXPECT_FALSE(off.on);
    EXPECT_FALSE(off.error.has_value());
  });
  EXPECT_EQ(kv::testing::ReadText("/proc/sys/net/ipv4/ip_forward"), host_before);
}

TEST(NetwkEmptyNetns, NoDefaultRouteGivesNotFoundResults) {
  KV_REQUIRE_NETNS();
  kv::testing::NetNs ns("netwke");
  ASSERT_TRUE(ns.ok());
  ns.Within([] {
    EXPECT_FALSE(IsDefaultRoute());
    auto name = GetDefaultInterfaceName();
    ASSERT_FALSE(name.has_value());
    EXPECT_EQ(name.error().msg, "interface name not found in command output");
    EXPECT_EQ(IPRouteShowDefaultInterface(), "");
    EXPECT_EQ(GetDefaultGateway(), "");
    EXPECT_EQ(GetDefaultInterface().name, "");
    EXPECT_EQ(GetDefaultIP(), "");
    EXPECT_EQ(GetAddressOutbound(), "");
    EXPECT_EQ(GetMACs().value_or(std::vector<std::string>{"?"}), std::vector<std::string>{});
    EXPECT_EQ(GetMAC(), "");
    EXPECT_EQ(IPRoutesByIface("lo").value_or(std::vector<std::string>{"?"}), std::vector<std::string>{});
  });
}

}  // namespace
}  // namespace kv::netwk

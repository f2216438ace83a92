// LookupMAC against the kernel's neighbour table and interfaces, inside a
// network namespace the test makes: a veth pair with known hardware
// addresses, neighbour entries added by hand, and an address of its own.
#include <string>

#include <gtest/gtest.h>

#include "elib/elib.h"
#include "support/netns.h"

namespace kv::elib {
namespace {

using kv::testing::NetNs;

TEST(LookupMACNetnsTest, NeighboursOwnAddressesAndUnknowns) {
  KV_REQUIRE_NETNS();
  NetNs ns("elib");
  ASSERT_TRUE(ns.ok());
  const auto ip = [&](const std::string& command) {
    std::vector<std::string> argv{"ip"};
    for (auto word : util::SplitFields(command)) argv.emplace_back(word);
    auto ran = ns.Exec(argv);
    ASSERT_TRUE(ran.has_value()) << ran.error().msg;
  };
  ip("link add kva address 02:aa:bb:cc:dd:01 type veth peer name kvb address 02:aa:bb:cc:dd:02");
  ip("link set kva up");
  ip("link set kvb up");
  ip("addr add 10.77.0.1/24 dev kva");
  ip("addr add 10.77.0.9/24 dev kva");  // a second address of kva: not its first
  ip("addr add 10.77.1.1/24 dev kvb");
  ip("neigh add 10.77.0.2 lladdr 02:11:22:33:44:55 dev kva nud permanent");
  ip("neigh add 10.77.0.3 dev kva nud incomplete");

  ns.Within([&] {
    EXPECT_EQ(LookupMAC("10.77.0.2"), "02:11:22:33:44:55");
    EXPECT_EQ(LookupMAC("10.77.0.3"), "00:00:00:00:00:00");
    EXPECT_EQ(LookupVendor(LookupMAC("10.77.0.3")), "XEROX CORPORATION");
    EXPECT_EQ(LookupMAC("10.77.0.1"), "02:aa:bb:cc:dd:01");
    EXPECT_EQ(LookupMAC("10.77.1.1"), "02:aa:bb:cc:dd:02");
    EXPECT_EQ(LookupMAC("10.77.0.9"), "");
    EXPECT_EQ(LookupMAC("127.0.0.1"), "");  // loopback has no hardware address
    EXPECT_EQ(LookupMAC("10.77.0.4"), "");
    EXPECT_EQ(LookupMAC("not an address"), "");
  });

  // A miss re-reads the table; an entry that was resolving is read again.
  ip("neigh add 10.77.0.4 lladdr 02:11:22:33:44:66 dev kva nud permanent");
  ip("neigh replace 10.77.0.3 lladdr 02:11:22:33:44:77 dev kva nud permanent");
  ns.Within([&] {
    EXPECT_EQ(LookupMAC("10.77.0.4"), "02:11:22:33:44:66");
    EXPECT_EQ(LookupMAC("10.77.0.3"), "02:11:22:33:44:77");
  });
}

}  // namespace
}  // namespace kv::elib

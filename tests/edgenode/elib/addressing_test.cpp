// How the host got an address, read from `ip -j addr show` as iproute2
// prints it: a DHCP lease carries "dynamic".
#include <string>

#include <gtest/gtest.h>

#include "elib/elib.h"

namespace kv::elib {
namespace {

// eth0 with a lease and an address added by hand, as `ip -j -4 addr` prints them.
constexpr char kListing[] = R"([{"ifindex":1,"ifname":"lo","addr_info":[{"family":"inet","local":"127.0.0.1",
"prefixlen":8,"scope":"host","label":"lo","valid_life_time":4294967295,"preferred_life_time":4294967295}]},
{"ifindex":2,"ifname":"eth0","addr_info":[{"family":"inet","local":"192.168.1.20","prefixlen":24,
"broadcast":"192.168.1.255","scope":"global","dynamic":true,"label":"eth0","valid_life_time":85521,
"preferred_life_time":85521},{"family":"inet","local":"192.0.2.2","prefixlen":24,"scope":"global","label":"eth0",
"valid_life_time":4294967295,"preferred_life_time":4294967295}]}])";

TEST(AddressingOf, DynamicIsALeaseAndAnyOtherListedAddressStatic) {
  const struct {
    const char* listing;
    const char* address;
    Addressing want;
  } cases[] = {
      {kListing, "192.168.1.20", Addressing::kDhcp},
      {kListing, "192.0.2.2", Addressing::kStatic},
      {kListing, "127.0.0.1", Addressing::kStatic},
      {kListing, "192.168.1.2", Addressing::kUnknown},
      {kListing, "", Addressing::kUnknown},
      {R"([{"addr_info":[{"local":"10.0.0.2","dynamic":"yes"}]}])", "10.0.0.2", Addressing::kStatic},
      {R"([{"addr_info":[{"local":10}]},{"addr_info":{"local":"10.0.0.2"}},5,{"addr_info":[7]}])", "10.0.0.2",
       Addressing::kUnknown},
      {"", "10.0.0.2", Addressing::kUnknown},
      {"{\"addr_info\":[]}", "10.0.0.2", Addressing::kUnknown},
      {"[{\"addr_info\":[{\"local\":\"10.0.0.2\"", "10.0.0.2", Addressing::kUnknown},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AddressingOf(c.listing, c.address), c.want) << c.address << " in " << c.listing;
}

}  // namespace
}  // namespace kv::elib

// The vendor registry compiled from the IEEE MA-L file at build time, the
// hardware-address forms LookupVendor recognises, the well-known ports, and
// the generator's refusal of a registry it cannot read whole.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "elib/elib.h"
#include "support/build_paths.h"
#include "support/temp_dir.h"

namespace kv::elib {
namespace {

using kv::testing::TempDir;
using kv::testing::WriteText;

TEST(LookupVendorTest, KnownPrefixesFromTheRegistry) {
  struct Case {
    std::string_view mac;
    std::string_view vendor;
  };
  const Case cases[] = {
      {"B8:27:EB:12:34:56", "Raspberry Pi Foundation"},  // upper case
      {"b8:27:eb:12:34:56", "Raspberry Pi Foundation"},
      {"00:00:00:00:00:00", "XEROX CORPORATION"},  // a neighbour entry still resolving; lowest prefix
      {"fc:ff:aa:00:00:01", "IEEE Registration Authority"},  // highest prefix
      {"f4:bd:9e:01:02:03", "Cisco Systems, Inc"},            // comma inside quotes
      {"00:1e:fc:01:02:03", "JSC \"MASSA-K\""},               // doubled quotes
      {"48:29:e4:01:02:03", "ZAO \"NPK Rotek\""},             // blanks inside the quotes trimmed
      {"90:12:34:01:02:03", "Shenzhen YOUHUA Technology Co., Ltd"},  // trailing tab trimmed
      {"58:b5:68:01:02:03", "SECURITAS DIRECT ESPA\xC3\x91" "A, SAU"},  // UTF-8 kept
      {"c4:04:d8:01:02:03", "Aviva Links Inc."},  // its address field spans lines
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mac);
    EXPECT_EQ(LookupVendor(c.mac), c.vendor);
  }
}

TEST(LookupVendorTest, UnrecognisedAddressesAreUnknownVendor) {
  const std::string_view cases[] = {
      "",
      "b827eb123456",          // no separators
      "b8-27-eb-12-34-56",     // only ":" is taken out
      "b8:27:eb:12:34:5",      // 16 characters
      "b8:27:eb:12:34:566",    // 18 characters
      "b8:27:e:b12:34:56",     // five digits before the eighth character
      "zz:27:eb:12:34:56",     // not hex
      "+8:27:eb:12:34:56",
      "02:00:00:00:00:01",     // locally administered: no maker
      "ff:ff:ff:ff:ff:ff",     // above every prefix
  };
  for (std::string_view mac : cases) {
    SCOPED_TRACE(mac);
    EXPECT_EQ(LookupVendor(mac), "Unknown Vendor");
  }
}

TEST(PortNameTest, WellKnownPortsAndTheirNeighbours) {
  struct Case {
    int port;
    std::optional<std::string_view> service;
  };
  const Case cases[] = {
      {21, "ftp"},      {20, std::nullopt},  {22, "ssh"},        {137, "netbios"}, {138, "netbios"},
      {139, "netbios"}, {445, "microsoft"},  {554, "rtsp"},      {1433, "ms-sql"}, {5061, "sip-tls"},
      {6000, "x11"},    {8080, "http"},      {8443, "https"},    {8444, std::nullopt},
      {9000, std::nullopt}, {0, std::nullopt}, {-443, std::nullopt}, {65536 + 443, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    EXPECT_EQ(PortName(c.port), c.service);
  }
}

// The build fails, naming the place, rather than compile a registry cut short.
TEST(VendorTableGeneratorTest, RefusesARegistryItCannotReadWhole) {
  struct Case {
    std::string_view what;
    std::string csv;
    std::string_view message;
  };
  const std::string header = "Registry,Assignment,Organization Name,Organization Address\r\n";
  const Case cases[] = {
      {"bad assignment", header + "MA-L,B827EB,Raspberry Pi Foundation,x\r\nMA-L,B827E,Short,x\r\n",
       "record 3: assignment \"B827E\" is not six hex digits"},
      {"open quote", header + "MA-L,B827EB,\"Raspberry Pi Foundation,x\r\n", "record 2: "},
      {"no name column", "Registry,Assignment,Address\r\nMA-L,B827EB,x\r\n", "no column \"Organization Name\""},
      {"no assignments", header, "no MA-L assignments found"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteText(dir.path() / "oui.csv", c.csv);
    auto ran = util::RunUnchecked({std::string(KV_BINARY_DIR) + "/cmd/kalvesta/edgenode/elib/vendor_table_gen",
                                   dir.File("oui.csv"), dir.File("table.cpp")});
    ASSERT_TRUE(ran.has_value()) << ran.error().msg;
    EXPECT_EQ(ran->exit_code, 1);
    EXPECT_THAT(ran->err, ::testing::HasSubstr(c.message));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "table.cpp"));
  }
}

}  // namespace
}  // namespace kv::elib

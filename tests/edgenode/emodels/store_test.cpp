// The device store: exact record files, listing order and the network
// filter, the free-port rule, keys that could reach outside the store,
// broken and stray files, and concurrent writers beside lock-free readers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "edgenode/emodels/support.h"
#include "support/temp_dir.h"

namespace kv::emodels {
namespace {

namespace fs = std::filesystem;
using emodels::testing::Entries;
using emodels::testing::Fixture;
using emodels::testing::MakeNode;

std::vector<std::string> IPs(const std::vector<Node>& nodes) {
  std::vector<std::string> ips;
  for (const Node& n : nodes) ips.push_back(n.IP);
  return ips;
}

// A record read from its fixture and saved again is the same file, byte for
// byte: tab indent, keys in field order, null for absent lists and maps.
TEST(EmodelsStore, RecordsRoundTripToTheirExactFiles) {
  kv::testing::TempDir dir;
  Store store(dir.path());
  ASSERT_TRUE(store.Open().has_value());

  Node node;
  ASSERT_TRUE(DecodeOver(node, Fixture("192.168.1.20.json")).has_value());
  ASSERT_TRUE(store.SaveNode(node).has_value());
  EXPECT_EQ(util::ReadFile(dir.File("nodes/192.168.1.20.json")).value(), Fixture("192.168.1.20.json"));
  EXPECT_EQ(store.GetNode("192.168.1.20"), node);

  Network network;
  ASSERT_TRUE(DecodeOver(network, Fixture("192.168.1.0.json")).has_value());
  ASSERT_TRUE(store.SaveNetwork(network).has_value());
  EXPECT_EQ(util::ReadFile(dir.File("networks/192.168.1.0.json")).value(), Fixture("192.168.1.0.json"));
  EXPECT_EQ(store.FindNetwork("192.168.1.0"), network);

  struct stat st {};
  ASSERT_EQ(::stat(dir.File("nodes/192.168.1.20.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(dir.File("nodes").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(EmodelsStore, ListsByAddressAndFiltersByExactNetworkText) {
  kv::testing::TempDir dir;
  Store store(dir.path());
  for (const auto& [ip, network] : std::vector<std::pair<std::string, std::string>>{
           {"192.168.1.10", "192.168.1.0/24"},
           {"192.168.1.9", "192.168.1.0/24"},
           {"192.168.1.100", "192.168.1.0/25"},
           {"192.168.1.2", "192.168.1.0/24 "},
           {"10.0.0.1", "10.0.0.0/8"},
           {"192.168.2.1", "192.168.1.0/24"}})
    ASSERT_TRUE(store.SaveNode(MakeNode(ip, network)).has_value());

  EXPECT_EQ(IPs(store.GetNodes()), (std::vector<std::string>{"10.0.0.1", "192.168.1.2", "192.168.1.9",
                                                               "192.168.1.10", "192.168.1.100", "192.168.2.1"}));
  const struct {
    std::string cidr;
    std::vector<std::string> ips;
  } cases[] = {
      {"192.168.1.0/24", {"192.168.1.9", "192.168.1.10", "192.168.2.1"}},
      {"192.168.1.0/25", {"192.168.1.100"}},
      {"192.168.1.0/24 ", {"192.168.1.2"}},
      {"10.0.0.0/8", {"10.0.0.1"}},
      {"10.0.0.0/16", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(IPs(store.GetNodesByCIDR(c.cidr)), c.ips) << "\"" << c.cidr << "\"";
}

TEST(EmodelsStore, OffersThePortsOfTheRangeThatNoEnabledForwardHolds) {
  struct Holder {
    bool forward;  // a Forward, else a scanned Port
    bool enabled;
    int source_port;
  };
  const struct {
    const char* name;
    int start, range;
    std::vector<Holder> holders;
    size_t count;
    int first, last;
  } cases[] = {
      {"defaults, nothing used", 10000, 1000, {}, 1001, 10000, 11000},
      {"enabled forward on the first port", 10000, 1000, {{true, true, 10000}}, 1000, 10001, 11000},
      {"disabled forward holds nothing", 10000, 1000, {{true, false, 10000}}, 1001, 10000, 11000},
      {"enabled forward on the last port", 10000, 1000, {{true, true, 11000}}, 1000, 10000, 10999},
      {"enabled scanned port counts too", 10000, 10, {{false, true, 10005}, {false, false, 10000}}, 10, 10000, 10010},
      {"used ports outside the range", 10000, 10, {{true, true, 9999}, {true, true, 10011}}, 11, 10000, 10010},
      {"range of zero is one port", 443, 0, {}, 1, 443, 443},
      {"never past 65535", 65530, 1000, {}, 6, 65530, 65535},
      {"never below 1", -5, 7, {}, 2, 1, 2},
      {"negative range offers nothing", 10000, -1, {}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    kv::testing::TempDir dir;
    Store store(dir.path());
    Node node = MakeNode("192.168.1.20");
    for (const Holder& h : c.holders) {
      if (h.forward) {
        Forward f = NewForward(node, 80, "http");
        f.Enabled = h.enabled;
        f.SourcePort = h.source_port;
        node.Forwards.push_back(f);
      } else {
        node.Ports.push_back({.Name = "ssh", .PortNum = 22, .Enabled = h.enabled, .SourcePort = h.source_port});
      }
    }
    ASSERT_TRUE(store.SaveNode(node).has_value());
    const std::vector<int> free = store.GetAvailablePorts(c.start, c.range);
    ASSERT_EQ(free.size(), c.count) << c.name;
    if (free.empty()) continue;
    EXPECT_EQ(free.front(), c.first) << c.name;
    EXPECT_EQ(free.back(), c.last) << c.name;
    EXPECT_TRUE(std::is_sorted(free.begin(), free.end())) << c.name;
    for (const Holder& h : c.holders) {
      const bool offered = !h.enabled && h.source_port >= c.start && h.source_port <= c.start + c.range;
      EXPECT_EQ(std::count(free.begin(), free.end(), h.source_port), offered ? 1 : 0) << c.name << " " << h.source_port;
    }
  }
}

// Node by node in address order, forwards before scanned ports, duplicates kept.
TEST(EmodelsStore, UsedPortsListEveryEnabledHolder) {
  kv::testing::TempDir dir;
  Store store(dir.path());
  Node high = MakeNode("192.168.1.30"), low = MakeNode("192.168.1.4");
  high.Ports.push_back({.Enabled = true, .SourcePort = 10001});
  high.Forwards.push_back({.SourcePort = 10002, .Enabled = true});
  high.Forwards.push_back({.SourcePort = 0, .Enabled = true});
  low.Forwards.push_back({.SourcePort = 10002, .Enabled = true});
  low.Forwards.push_back({.SourcePort = 10003, .Enabled = false});
  ASSERT_TRUE(store.SaveNode(high).has_value());
  ASSERT_TRUE(store.SaveNode(low).has_value());
  EXPECT_EQ(store.GetUsedPorts(), (std::vector<int>{10002, 10002, 10001}));
}

// Keys name files, so only dotted IPv4 addresses are taken: nothing is
// written, read or removed outside the store for any other text.
TEST(EmodelsStore, RefusesKeysThatAreNotAddresses) {
  kv::testing::TempDir dir;
  const fs::path root = dir.path() / "data";
  Store store(root);
  ASSERT_TRUE(store.Open().has_value());
  kv::testing::WriteText(dir.path() / "victim.json", "{}");
  fs::create_directories(root / "nodes" / "sub");
  for (const std::string key : {"../../victim", "../victim", "", "192.168.1.1/../../x", "sub", "192.168.1",
                                "192.168.1.256", "01.2.3.4", " 1.2.3.4", "1.2.3.4\n", "::1"}) {
    Node node = MakeNode("192.168.1.1");
    node.IP = key;
    EXPECT_FALSE(store.SaveNode(node).has_value()) << key;
    EXPECT_FALSE(store.DeleteNode(key).has_value()) << key;
    EXPECT_TRUE(store.GetNode(key).Name.empty()) << key;
    EXPECT_FALSE(store.DeleteNetwork(key).has_value()) << key;
  }
  EXPECT_TRUE(fs::exists(dir.path() / "victim.json"));
  EXPECT_TRUE(fs::exists(root / "nodes" / "sub"));
  EXPECT_EQ(Entries(root / "nodes"), std::vector<std::string>{"sub"});
}

TEST(EmodelsStore, MissingRecordsAreEmptyAndDeletesRemoveFilesOrFolders) {
  kv::testing::TempDir dir;
  Store store(dir.path());
  const Node none = store.GetNode("192.168.1.77");
  EXPECT_TRUE(none.Name.empty() && none.IP.empty() && none.Ports.empty() && none.Forwards.empty());
  EXPECT_EQ(store.FindNetwork("10.0.0.0"), Network{});
  EXPECT_TRUE(store.GetNodes().empty());  // no folder yet

  ASSERT_TRUE(store.SaveNode(MakeNode("192.168.1.5")).has_value());
  ASSERT_TRUE(store.DeleteNode("192.168.1.5").has_value());
  EXPECT_TRUE(store.GetNode("192.168.1.5").IP.empty());
  EXPECT_FALSE(store.DeleteNode("192.168.1.5").has_value());

  fs::create_directories(dir.path() / "networks" / "10.1.0.0" / "inner");
  ASSERT_TRUE(store.DeleteNetwork("10.1.0.0").has_value());
  EXPECT_FALSE(fs::exists(dir.path() / "networks" / "10.1.0.0"));
}

// Temporary files and kept copies are not records; a record that decodes
// only in part is listed with what did decode; a file that cannot be read at
// all empties the listing, and Open clears temporary files a crash left.
TEST(EmodelsStore, ListingCopesWithStrayAndBrokenFiles) {
  kv::testing::TempDir dir;
  Store store(dir.path());
  ASSERT_TRUE(store.SaveNode(MakeNode("192.168.1.5")).has_value());
  const fs::path nodes = dir.path() / "nodes";
  kv::testing::WriteText(nodes / "192.168.1.6.json.tmp-Ab12Cd", "{\"IP\": \"192.168.1.6\", \"Na");
  kv::testing::WriteText(nodes / "192.168.1.7.json", R"({"IP": "192.168.1.7", "IPint": "x", "Name": "seven"})");

  auto listed = store.GetNodes();
  ASSERT_EQ(IPs(listed), (std::vector<std::string>{"192.168.1.7", "192.168.1.5"}));  // IPint 0 sorts first
  EXPECT_EQ(listed[0].Name, "seven");

  // Saving over the half-decodable record keeps the original aside.
  ASSERT_TRUE(store.SaveNode(MakeNode("192.168.1.7")).has_value());
  auto entries = Entries(nodes);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_TRUE(entries[3].starts_with("192.168.1.7.json.broken-")) << entries[3];
  EXPECT_EQ(util::ReadFile((nodes / entries[3]).string()).value(),
            R"({"IP": "192.168.1.7", "IPint": "x", "Name": "seven"})");
  EXPECT_EQ(store.GetNodes().size(), 2u);

  ASSERT_TRUE(store.Open().has_value());
  EXPECT_FALSE(fs::exists(nodes / "192.168.1.6.json.tmp-Ab12Cd"));

  fs::create_directories(nodes / "192.168.1.8.json");  // cannot be read as a file
  EXPECT_TRUE(store.GetNodes().empty());
}

// Writers are serialized per collection; readers take no lock and must
// never see a torn or missing record while others are being replaced.
TEST(EmodelsStore, ReadersSeeWholeRecordsWhileWritersReplaceThem) {
  kv::testing::TempDir dir;
  Store store(dir.path());
  // Each record's Name is the length of its Notes: a torn or mixed record does not add up.
  auto make = [](int key, size_t notes) {
    Node n = MakeNode("192.168.1." + std::to_string(key));
    n.Notes = std::string(notes, 'n');
    n.Name = std::to_string(notes);
    return n;
  };
  for (int i = 1; i <= 8; ++i) ASSERT_TRUE(store.SaveNode(make(i, 1)).has_value());

  std::atomic<int> failed_writes = 0;
  std::vector<std::jthread> writers;  // stopped and joined on every way out
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w](std::stop_token stop) {
      for (int round = 0; !stop.stop_requested(); ++round) {
        if (!store.SaveNode(make(1 + (round + w) % 8, 1000 + round % 3000))) ++failed_writes;
      }
    });
  }
  for (int pass = 0; pass < 200; ++pass) {
    const auto nodes = store.GetNodes();
    ASSERT_EQ(nodes.size(), 8u) << "pass " << pass;
    for (const Node& n : nodes) ASSERT_EQ(n.Name, std::to_string(n.Notes.size())) << "pass " << pass;
  }
  writers.clear();
  EXPECT_EQ(failed_writes, 0);
}

}  // namespace
}  // namespace kv::emodels

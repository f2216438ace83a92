// The active forwards: enabled ones with a source port, node by node in
// address order, named after the node as it is now.
#include <gtest/gtest.h>

#include "elib/elib.h"
#include "support/temp_dir.h"

namespace kv::elib {
namespace {

emodels::Forward MakeForward(const std::string& name, bool enabled, int source_port) {
  emodels::Forward f;
  f.Name = name;
  f.Nodename = "old name";
  f.Enabled = enabled;
  f.SourcePort = source_port;
  return f;
}

emodels::Node MakeNode(const std::string& ip, uint32_t ip_int, std::vector<emodels::Forward> forwards) {
  emodels::Node n;
  n.Name = "node " + ip;
  n.IP = ip;
  n.IPint = ip_int;
  n.Forwards = std::move(forwards);
  return n;
}

TEST(GetForwards, KeepsEnabledForwardsWithASourcePortInStoreOrder) {
  kv::testing::TempDir dir;
  emodels::Store store(dir.path());
  ASSERT_TRUE(store.Open());
  EXPECT_TRUE(GetForwards(store).empty());
  ASSERT_TRUE(store.SaveNode(MakeNode("192.168.1.20", 0xC0A80114,
                                      {MakeForward("rtsp", true, 10001), MakeForward("off", false, 10002),
                                       MakeForward("no port", true, 0), MakeForward("http", true, 10003)})));
  ASSERT_TRUE(store.SaveNode(MakeNode("192.168.1.3", 0xC0A80103, {MakeForward("ssh", true, 10004)})));

  std::vector<std::string> seen;
  for (const emodels::Forward& f : GetForwards(store)) seen.push_back(f.Nodename + "/" + f.Name);
  EXPECT_EQ(seen, (std::vector<std::string>{"node 192.168.1.3/ssh", "node 192.168.1.20/rtsp", "node 192.168.1.20/http"}));
}

}  // namespace
}  // namespace kv::elib

// Texts that are not UTF-8 and times beyond what RFC 3339 can write: the
// record saves to a file that loads again, with the node's keys and account.
#include <gtest/gtest.h>

#include <limits>

#include "models/fixtures.h"
#include "models/models.h"
#include "support/temp_dir.h"

namespace kv::models {
namespace {

using kv::testing::ReadText;
using kv::testing::TempDir;

const std::string kFFFD = "\xEF\xBF\xBD";

Config Fresh() { return NewConfigWithGUID("fresh-guid"); }

TEST(ConfigTexts, BytesThatAreNotUtf8AreSavedAsReplacementsAndTheFileLoads) {
  // One U+FFFD for each piece that cannot begin or continue a character.
  const struct {
    std::string in, saved;
  } cases[] = {
      {"node\xff", "node" + kFFFD},
      {"\x80x", kFFFD + "x"},
      {"\xC0\xAF", kFFFD + kFFFD},                  // overlong
      {"\xE2\x82" "A", kFFFD + "A"},                // cut short, then a letter
      {"\xF0\x9F\x98", kFFFD},                      // cut short at the end
      {"\xED\xA0\x80", kFFFD + kFFFD + kFFFD},      // a surrogate
      {"\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},  // past U+10FFFF
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {std::string("a\0b\x01\n", 5), std::string("a\0b\x01\n", 5)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsUtf8(c.in), c.in == c.saved) << c.in;
    EXPECT_EQ(ToUtf8(c.in), c.saved) << c.in;

    TempDir dir;
    const std::string path = dir.File("config.json");
    Config stored = fixtures::SampleConfig(1);
    stored.Wireguard.Relays = {{c.in, "10.1.0.0/24", "10.1.0.0/24", true}};
    stored.NodeName = c.in;
    {
      ConfigManager first(path, Fresh);
      *first.GetConfigInstance() = stored;
      ASSERT_TRUE(first.Save());
    }
    ConfigManager second(path, Fresh);  // a file it refused would be replaced by a fresh record
    const Config loaded = second.GetConfigCopy();
    EXPECT_EQ(loaded.Wireguard.PrivateKey, stored.Wireguard.PrivateKey) << c.in;
    EXPECT_EQ(loaded.AuthToken, stored.AuthToken) << c.in;
    ASSERT_EQ(loaded.Wireguard.Relays.size(), 1u);
    EXPECT_EQ(loaded.Wireguard.Relays[0].Node, c.saved);
    EXPECT_EQ(loaded.NodeName, c.saved);
  }
}

TEST(ConfigTexts, FirstNonUtf8FieldNamesIt) {
  Config cfg = fixtures::SampleConfig(2);
  EXPECT_EQ(FirstNonUtf8Field(cfg), "");
  cfg.Wireguard.Peers[1].PublicKey = "key\xC3";
  EXPECT_EQ(FirstNonUtf8Field(cfg), "Peer.PublicKey");
  cfg.Wireguard.Relays[0].Dest = "\xff";
  EXPECT_EQ(FirstNonUtf8Field(cfg), "Relay.Dest");
  EXPECT_EQ(FirstNonUtf8Field(Relay{"node\xff"}), "Relay.Node");
  AgentState state;
  state.WgPeers["\xfe"] = WgPeer{};
  EXPECT_EQ(FirstNonUtf8Field(state), "AgentState.WgPeers");
}

TEST(ConfigTexts, TimesBeyondTheWrittenRangeSaveToAFileThatLoads) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  const util::Time times[] = {
      {kMax, 0, 3600}, {kMin, 0, -3600}, {kMax, 999'999'999, 0}, {kMin, -1, 0},
      {1723537145, -5, 0},  // nanoseconds below zero
      {1723537145, 0, 3601},  // an offset of whole minutes and a second
      {1723537145, 0, std::numeric_limits<int32_t>::min()},
  };
  TempDir dir;
  const std::string path = dir.File("config.json");
  Config stored = fixtures::SampleConfig(std::size(times));
  for (size_t i = 0; i < std::size(times); ++i) stored.Wireguard.Peers[i].LastHandshake = times[i];
  {
    ConfigManager first(path, Fresh);
    *first.GetConfigInstance() = stored;
    ASSERT_TRUE(first.Save());
  }
  Config loaded;
  ASSERT_TRUE(DecodeOver(loaded, ReadText(path)));
  EXPECT_EQ(loaded.Wireguard.PrivateKey, stored.Wireguard.PrivateKey);
  for (size_t i = 0; i < std::size(times); ++i)
    EXPECT_EQ(loaded.Wireguard.Peers[i].LastHandshake.RFC3339(), times[i].RFC3339()) << i;
}

}  // namespace
}  // namespace kv::models

// Broken, hostile and huge configuration files: the holder never crashes and
// never throws away a readable file without keeping a copy of it.
#include <filesystem>

#include <gtest/gtest.h>

#include "models/fixtures.h"
#include "models/models.h"
#include "support/temp_dir.h"

namespace kv::models {
namespace {

using kv::testing::ReadText;
using kv::testing::TempDir;
using kv::testing::WriteText;

Config Fresh() {
  return NewConfigWithGUID("test-guid");
}

std::vector<std::string> BrokenCopies(const TempDir& dir) {
  std::vector<std::string> copies;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with("config.json.broken-")) copies.push_back(e.path().string());
  return copies;
}

std::string Binary() {
  std::string bytes;
  for (int i = 0; i < 4096; ++i) bytes += static_cast<char>((i * 7919) & 0xff);
  return bytes;
}

TEST(ConfigBadInput, UndecodableFilesFallBackToAFreshRecordAndAreKept) {
  const std::string valid = ToJSON(fixtures::SampleConfig(2), Indent::TwoBlanks);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"truncated", valid.substr(0, valid.size() / 2)},
      {"binary", Binary()},
      {"array", "[1,2,3]"},
      {"deeply nested", "{\"Wireguard\":" + std::string(200000, '[') + std::string(200000, ']') + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("config.json");
    WriteText(path, c.bytes);
    ConfigManager m(path, Fresh);
    const Config loaded = m.GetConfigCopy();
    EXPECT_EQ(loaded.GUID, "test-guid");
    EXPECT_EQ(*PublicKeyFromPrivate(loaded.Wireguard.PrivateKey), loaded.Wireguard.PublicKey);
    Config on_disk;
    ASSERT_TRUE(DecodeOver(on_disk, ReadText(path)));
    EXPECT_EQ(on_disk, loaded);
    const auto copies = BrokenCopies(dir);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(ReadText(copies[0]), c.bytes);
    EXPECT_EQ(kv::testing::Mode(copies[0]), 0600u);
  }
}

TEST(ConfigBadInput, EmptyFileIsReplacedWithoutACopy) {
  TempDir dir;
  WriteText(dir.File("config.json"), "");
  ConfigManager m(dir.File("config.json"), Fresh);
  EXPECT_EQ(m.GetConfigCopy().SyncInterval, 60);
  EXPECT_FALSE(ReadText(dir.File("config.json")).empty());
  EXPECT_TRUE(BrokenCopies(dir).empty());
}

TEST(ConfigBadInput, WrongTypesKeepTheWellTypedFieldsAndACopy) {
  TempDir dir;
  const std::string text = R"({"Username":"ann","AuthToken":7,"Authenticated":"true","SyncInterval":"30",
    "AutoStart":null,"Updated":false,"Wireguard":{"PrivateKey":["x"],"ListenPort":51820,"Relays":{},
    "Peers":[{"Name":"p1","IsAlive":1,"LastHandshake":5}],"Servers":"none","DNS":"10.0.0.53"}})";
  WriteText(dir.File("config.json"), text);
  ConfigManager m(dir.File("config.json"), Fresh);
  const Config c = m.GetConfigCopy();
  EXPECT_EQ(c.Username, "ann");
  EXPECT_EQ(c.Wireguard.DNS, "10.0.0.53");
  ASSERT_EQ(c.Wireguard.Peers.size(), 1u);
  EXPECT_EQ(c.Wireguard.Peers[0].Name, "p1");
  EXPECT_EQ(c.AuthToken, "");
  EXPECT_EQ(c.SyncInterval, 60);
  EXPECT_TRUE(c.AutoStart);
  EXPECT_EQ(c.Wireguard.ListenPort, "51820");
  EXPECT_EQ(*PublicKeyFromPrivate(c.Wireguard.PrivateKey), c.Wireguard.PublicKey);
  const auto copies = BrokenCopies(dir);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(ReadText(copies[0]), text);
}

TEST(ConfigBadInput, UnreadableFileIsLeftAlone) {
  TempDir dir;
  std::filesystem::create_directory(dir.File("config.json"));  // exists, cannot be read as a file
  ConfigManager m(dir.File("config.json"), Fresh);
  EXPECT_EQ(m.GetConfigCopy().LogLevel, "info");
  EXPECT_TRUE(std::filesystem::is_directory(dir.File("config.json")));
  EXPECT_TRUE(BrokenCopies(dir).empty());
}

TEST(ConfigBadInput, FiftyMegabyteFileLoadsWhole) {
  TempDir dir;
  Config big = fixtures::SampleConfig(10);
  for (auto& p : big.Wireguard.Peers) p.Description = std::string(5 * 1024 * 1024, 'd');
  WriteText(dir.File("config.json"), ToJSON(big, Indent::TwoBlanks));
  ASSERT_GT(std::filesystem::file_size(dir.File("config.json")), 50u * 1000 * 1000);
  ConfigManager m(dir.File("config.json"), Fresh);
  EXPECT_EQ(m.GetConfigCopy(), big);
}

}  // namespace
}  // namespace kv::models

#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include <filesystem>

#include <gtest/gtest.h>

#include "models/fixtures.h"
#include "models/models.h"
#include "support/temp_dir.h"

namespace kv::models {
namespace {

using kv::testing::Mode;
using kv::testing::ReadText;
using kv::testing::TempDir;
using kv::testing::WriteText;

class ConfigManagerTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string path_ = dir_.File("etc/kalvesta/config.json");

  static Config Fresh() {
    return NewConfigWithGUID("test-guid");  // keeps the machine's identity files out of the tests
  }
  std::unique_ptr<ConfigManager> Open() { return std::make_unique<ConfigManager>(path_, Fresh); }
};

TEST_F(ConfigManagerTest, FirstStartCreatesTheDirectoryAndAPrivateFile) {
  auto m = Open();
  EXPECT_EQ(Mode(dir_.File("etc/kalvesta")), 0755u);
  EXPECT_EQ(Mode(path_), 0600u);

  Config on_disk;
  ASSERT_TRUE(DecodeOver(on_disk, ReadText(path_)));
  EXPECT_EQ(on_disk, m->GetConfigCopy());
  EXPECT_EQ(on_disk.Wireguard.ListenPort, "51820");
  EXPECT_EQ(on_disk.Wireguard.Interface, "kwg0");
  EXPECT_TRUE(on_disk.AutoStart);
  EXPECT_EQ(on_disk.SyncInterval, 60);
  EXPECT_EQ(on_disk.LogLevel, "info");
  EXPECT_EQ(*PublicKeyFromPrivate(on_disk.Wireguard.PrivateKey), on_disk.Wireguard.PublicKey);
  std::smatch m_ip;
  ASSERT_TRUE(std::regex_match(on_disk.Wireguard.SecureIP, m_ip, std::regex(R"(169\.254\.(\d+)\.(\d+))")));
  for (int i : {1, 2}) {
    EXPECT_GE(std::stoi(m_ip[i]), 1);
    EXPECT_LE(std::stoi(m_ip[i]), 254);
  }
  EXPECT_NE(ReadText(path_).find("\"Servers\": null"), std::string::npos);
}

// A command that finds the file missing or broken while an agent answers
// takes the agent's copy and writes nothing: a fresh key pair on disk would
// log the node out at the agent's next sync. Without an agent the file is
// made (or a broken one kept aside and replaced) as before.
TEST_F(ConfigManagerTest, WhileAnAgentAnswersAMissingOrBrokenFileIsLeftToIt) {
  const Config agents = fixtures::SampleConfig(2);
  const auto agent = [&]() -> std::optional<Config> { return agents; };
  const auto no_agent = []() -> std::optional<Config> { return std::nullopt; };
  for (const char* on_disk : {"", "{broken"}) {
    SCOPED_TRACE(on_disk);
    std::filesystem::remove_all(dir_.File("etc"));
    std::filesystem::create_directories(dir_.File("etc/kalvesta"));
    if (*on_disk != '\0') WriteText(path_, on_disk);

    ConfigManager borrowing(path_, Fresh, agent);
    EXPECT_TRUE(borrowing.Borrowed());
    EXPECT_EQ(borrowing.GetConfigCopy(), agents);
    auto saved = borrowing.Save();
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().msg.find("running agent"), std::string::npos) << saved.error().msg;
    EXPECT_EQ(std::filesystem::exists(path_), *on_disk != '\0');
    if (*on_disk != '\0') EXPECT_EQ(ReadText(path_), on_disk);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.File("etc/kalvesta")), {}),
              *on_disk != '\0' ? 1 : 0) << "no copy kept aside, nothing new";

    ConfigManager alone(path_, Fresh, no_agent);
    EXPECT_FALSE(alone.Borrowed());
    Config written;
    ASSERT_TRUE(DecodeOver(written, ReadText(path_)));
    EXPECT_EQ(written, alone.GetConfigCopy());
  }
  // A sound file is read as always, agent or not.
  ConfigManager sound(path_, Fresh, agent);
  EXPECT_FALSE(sound.Borrowed());
  EXPECT_NE(sound.GetConfigCopy(), agents);
}

TEST_F(ConfigManagerTest, ASecondHolderLoadsWhatTheFirstSaved) {
  auto first = Open();
  *first->GetConfigInstance() = fixtures::SampleConfig(3);
  ASSERT_TRUE(first->Save());
  auto second = Open();
  EXPECT_EQ(second->GetConfigCopy(), fixtures::SampleConfig(3));
  EXPECT_EQ(second->GetConfigCopyClient(), fixtures::SampleConfig(3));
}

TEST_F(ConfigManagerTest, NumericLogLevelIsRepairedOnDisk) {
  Config old = fixtures::SampleConfig(1);
  std::string text = ToJSON(old, Indent::TwoBlanks);
  text.replace(text.find("\"LogLevel\": \"debug\""), 19, "\"LogLevel\": 4");
  std::filesystem::create_directories(dir_.File("etc/kalvesta"));
  WriteText(path_, text);

  auto m = Open();
  Config want = old;
  want.LogLevel = "info";
  EXPECT_EQ(m->GetConfigCopy(), want);
  Config on_disk;
  ASSERT_TRUE(DecodeOver(on_disk, ReadText(path_)));
  EXPECT_EQ(on_disk, want);
}

TEST_F(ConfigManagerTest, MissingKeysKeepTheLiveValues) {
  auto m = Open();
  const Config before = m->GetConfigCopy();
  WriteText(path_, R"({"NodeName":"desk"})");
  ASSERT_TRUE(m->Load());
  Config want = before;
  want.NodeName = "desk";
  EXPECT_EQ(m->GetConfigCopy(), want);
  EXPECT_TRUE(m->GetConfigCopy().AutoStart);
}

TEST_F(ConfigManagerTest, SnapshotTrailsTheLiveRecordUntilSave) {
  auto m = Open();
  {
    std::unique_lock lock(m->StoreMutex());
    m->GetConfigInstance()->NodeName = "changed";
  }
  EXPECT_EQ(m->GetConfigCopy().NodeName, "");
  EXPECT_EQ(m->GetConfigCopyClient().NodeName, "changed");
  ASSERT_TRUE(m->Save());
  EXPECT_EQ(m->GetConfigCopy().NodeName, "changed");
}

TEST_F(ConfigManagerTest, CopiesAreIndependent) {
  auto m = Open();
  {
    std::unique_lock lock(m->StoreMutex());
    m->GetConfigInstance()->Wireguard.Peers = {fixtures::SamplePeer(1)};
    ASSERT_TRUE(m->SaveWhileLocked());
  }
  Config copy = m->GetConfigCopy();
  copy.Wireguard.Peers[0].Name = "mine";
  copy.Wireguard.Peers.push_back(fixtures::SamplePeer(2));
  EXPECT_EQ(m->GetConfigCopy().Wireguard.Peers.size(), 1u);
  EXPECT_EQ(m->GetConfigCopy().Wireguard.Peers[0].Name, "node-1");
}

TEST_F(ConfigManagerTest, CopyDoesNotWaitForAWriter) {
  auto m = Open();
  std::unique_lock writer(m->StoreMutex());
  auto copy = std::async(std::launch::async, [&] { return m->GetConfigCopy(); });
  ASSERT_EQ(copy.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto client_copy = std::async(std::launch::async, [&] { return m->GetConfigCopyClient(); });
  EXPECT_EQ(client_copy.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "the client copy reads the live record under the store lock";
  writer.unlock();
  EXPECT_EQ(client_copy.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST_F(ConfigManagerTest, FailedSaveKeepsSnapshotAndFile) {
  auto m = Open();
  const std::string before_text = ReadText(path_);
  // Replace the directory with a file of the same name's parent: nothing can be written there.
  ConfigManager blocked(dir_.File("etc/kalvesta/config.json/config.json"), Fresh);
  const Config before = blocked.GetConfigCopy();
  {
    std::unique_lock lock(blocked.StoreMutex());
    blocked.GetConfigInstance()->NodeName = "lost";
    EXPECT_FALSE(blocked.SaveWhileLocked());
  }
  EXPECT_EQ(blocked.GetConfigCopy(), before);
  EXPECT_EQ(ReadText(path_), before_text);
}

TEST_F(ConfigManagerTest, LoadOfAMissingFileChangesNothing) {
  auto m = Open();
  const Config before = m->GetConfigCopy();
  std::filesystem::remove(path_);
  auto loaded = m->Load();
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().msg.find("no such file"), std::string::npos) << loaded.error().msg;
  EXPECT_EQ(m->GetConfigCopy(), before);
}

TEST_F(ConfigManagerTest, SaveLeavesNoTemporaryFiles) {
  auto m = Open();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(m->Save());
  int files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.File("etc/kalvesta"))) ++files;
  EXPECT_EQ(files, 1);
}

}  // namespace
}  // namespace kv::models

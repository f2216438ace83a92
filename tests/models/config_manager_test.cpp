#include <unistd.h>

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
  // A file of an older release, whose "LogLevel" was a number; its text.
  std::string WriteOldReleaseFile(const Config& record) {
    std::string text = ToJSON(record, Indent::TwoBlanks);
    text.replace(text.find("\"LogLevel\": \"debug\""), 19, "\"LogLevel\": 4");
    std::filesystem::create_directories(dir_.File("etc/kalvesta"));
    WriteText(path_, text);
    return text;
  }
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
// log the node out at the agent's next sync. Without an agent it writes
// nothing either and has no record, until a word that sets the node up asks
// for one: then the file is made (or a broken one kept aside and replaced).
TEST_F(ConfigManagerTest, OnlyTheAgentOrCreateIfMissingMakesTheFile) {
  const Config agents = fixtures::SampleConfig(2);
  const auto agent = [&]() -> std::optional<Config> { return agents; };
  const auto no_agent = []() -> std::optional<Config> { return std::nullopt; };
  // A fresh record also makes the machine identity file: counted.
  int fresh_records = 0;
  const auto counted = [&] {
    ++fresh_records;
    return Fresh();
  };
  auto files = [&] { return std::distance(std::filesystem::directory_iterator(dir_.File("etc/kalvesta")), {}); };
  for (const char* on_disk : {"", "{broken"}) {
    SCOPED_TRACE(on_disk);
    const bool broken = *on_disk != '\0';
    std::filesystem::remove_all(dir_.File("etc"));
    std::filesystem::create_directories(dir_.File("etc/kalvesta"));
    if (broken) WriteText(path_, on_disk);
    fresh_records = 0;

    ConfigManager borrowing(path_, counted, agent);
    EXPECT_TRUE(borrowing.Borrowed());
    EXPECT_FALSE(borrowing.Unconfigured());
    EXPECT_EQ(borrowing.GetConfigCopy(), agents);
    auto saved = borrowing.Save();
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().msg.find("running agent"), std::string::npos) << saved.error().msg;
    EXPECT_TRUE(borrowing.CreateIfMissing()) << "it has a record: the agent's";

    ConfigManager alone(path_, counted, no_agent);
    EXPECT_FALSE(alone.Borrowed());
    ASSERT_TRUE(alone.Unconfigured());
    // A broken file is there: its own error, not "not configured yet".
    EXPECT_EQ(alone.Unconfigured()->msg == kNotConfigured, !broken) << alone.Unconfigured()->msg;
    EXPECT_EQ(alone.GetConfigCopy(), Config{});
    saved = alone.Save();
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().msg.find("nothing was written"), std::string::npos) << saved.error().msg;
    EXPECT_EQ(fresh_records, 0);
    EXPECT_EQ(std::filesystem::exists(path_), broken);
    if (broken) EXPECT_EQ(ReadText(path_), on_disk);
    EXPECT_EQ(files(), broken ? 1 : 0) << "no copy kept aside, nothing new";

    ASSERT_TRUE(alone.CreateIfMissing());
    EXPECT_FALSE(alone.Unconfigured());
    EXPECT_EQ(fresh_records, 1);
    Config written;
    ASSERT_TRUE(DecodeOver(written, ReadText(path_)));
    EXPECT_EQ(written, alone.GetConfigCopy());
    EXPECT_EQ(written.GUID, "test-guid");
    EXPECT_EQ(files(), broken ? 2 : 1) << "the broken file kept aside";
    ASSERT_TRUE(alone.CreateIfMissing());
    EXPECT_EQ(fresh_records, 1) << "made once";
  }
  // A sound file is read as always, agent or not, and makes no fresh record.
  fresh_records = 0;
  ConfigManager sound(path_, counted, agent);
  EXPECT_FALSE(sound.Borrowed());
  EXPECT_FALSE(sound.Unconfigured());
  EXPECT_NE(sound.GetConfigCopy(), agents);
  EXPECT_EQ(fresh_records, 0);
}

// A file this process may not read is no missing one: it is never replaced.
TEST_F(ConfigManagerTest, AnUnreadableFileIsNeverReplaced) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  std::filesystem::create_directories(dir_.File("etc/kalvesta"));
  WriteText(path_, ToJSON(fixtures::SampleConfig(1)));
  std::filesystem::permissions(path_, std::filesystem::perms::none);
  ConfigManager alone(path_, Fresh, [] { return std::optional<Config>(); });
  ASSERT_TRUE(alone.Unconfigured());
  EXPECT_NE(alone.Unconfigured()->msg.find("permission denied"), std::string::npos);
  EXPECT_FALSE(alone.CreateIfMissing());
  EXPECT_TRUE(alone.Unconfigured());
  std::filesystem::permissions(path_, std::filesystem::perms::owner_read);
  EXPECT_EQ(ReadText(path_), ToJSON(fixtures::SampleConfig(1)));
}

// An older release's file that only the agent may repair on disk.
TEST_F(ConfigManagerTest, OnlyTheAgentWritesARepair) {
  const std::string text = WriteOldReleaseFile(fixtures::SampleConfig(1));
  ConfigManager command(path_, Fresh, [] { return std::optional<Config>(); });
  EXPECT_FALSE(command.Unconfigured());
  EXPECT_EQ(command.GetConfigCopy().LogLevel, "info");
  EXPECT_EQ(ReadText(path_), text);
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
  const Config old = fixtures::SampleConfig(1);
  (void)WriteOldReleaseFile(old);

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

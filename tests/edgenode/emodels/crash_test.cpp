// A writer killed with SIGKILL in the middle of a burst of record writes
// leaves every record whole: each file holds one complete version.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "edgenode/emodels/support.h"
#include "support/temp_dir.h"

namespace kv::emodels {
namespace {

namespace fs = std::filesystem;
using emodels::testing::MakeNode;

constexpr int kKeys = 12;

// The child's whole life: rewrites records of varied size until killed.
// Each record's Name is the length of its Notes, so a record made of two
// versions, or cut short, does not add up.
[[noreturn]] void WriteForever(const fs::path& root, unsigned seed) {
  Store store(root);
  std::mt19937 rng(seed);
  for (int i = 0;; ++i) {
    Node node = MakeNode("192.168.7." + std::to_string(1 + i % kKeys));
    node.Notes = std::string(1 + rng() % 200'000, static_cast<char>('a' + i % 26));
    node.Name = std::to_string(node.Notes.size());
    if (!store.SaveNode(node)) _exit(3);
  }
}

bool HasTempFile(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().find(".tmp-") != std::string::npos) return true;
  return false;
}

// Every record file decodes whole and adds up; the listing has them all.
std::set<std::string> CheckRecordsWhole(const Store& store) {
  std::set<std::string> keys;
  std::error_code ec;
  for (fs::directory_iterator it(store.Root() / "nodes", ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path file = it->path();
    if (file.extension() != ".json") continue;
    Node node;
    const auto decoded = DecodeOver(node, util::ReadFile(file.string()).value());
    EXPECT_TRUE(decoded.has_value()) << file << ": " << decoded.error().msg;
    EXPECT_EQ(node.IP, file.stem().string());
    EXPECT_EQ(node.Name, std::to_string(node.Notes.size())) << file;
    keys.insert(node.IP);
  }
  EXPECT_EQ(store.GetNodes().size(), keys.size());
  return keys;
}

TEST(EmodelsCrash, KilledWriterNeverLeavesATornRecord) {
  kv::testing::TempDir dir;
  Store store(dir.path() / "data");
  ASSERT_TRUE(store.Open().has_value());
  std::mt19937 rng(std::random_device{}());
  std::set<std::string> seen;
  int killed_mid_write = 0;

  for (int round = 0; round < 8; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) WriteForever(store.Root(), rng());

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    if (round % 2 == 0) {
      // At a random moment of the burst.
      std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 150));
    } else {
      // While a temporary file is being written, at the latest a few
      // milliseconds after one appeared.
      while (!HasTempFile(store.Root() / "nodes") && std::chrono::steady_clock::now() < deadline) {
      }
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
    }
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself with " << status;
    if (HasTempFile(store.Root() / "nodes")) ++killed_mid_write;

    const std::set<std::string> keys = CheckRecordsWhole(store);
    EXPECT_TRUE(std::includes(keys.begin(), keys.end(), seen.begin(), seen.end())) << "a record went missing";
    seen = keys;
  }
  EXPECT_FALSE(seen.empty());
  EXPECT_GT(killed_mid_write, 0) << "no kill landed inside a write";

  // Opening the store again clears what the killed writes left behind.
  ASSERT_TRUE(store.Open().has_value());
  EXPECT_FALSE(HasTempFile(store.Root() / "nodes"));
  EXPECT_EQ(CheckRecordsWhole(store), seen);
}

}  // namespace
}  // namespace kv::emodels

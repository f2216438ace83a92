#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "models/models.h"
#include "util/util.h"

namespace kv::models {
namespace {

TEST(Keys, PublicKeyMatchesAnIndependentImplementation) {
  for (int i = 0; i < 5; ++i) {
    const KeyPair pair = GenerateKeyPair();
    ASSERT_EQ(pair.private_key.size(), 44u);
    util::RunOptions opts;
    opts.stdin_text = pair.private_key + "\n";
    auto wg = util::Run({"wg", "pubkey"}, opts);
    ASSERT_TRUE(wg) << wg.error().msg;
    EXPECT_EQ(util::TrimSpace(wg->out), pair.public_key);
    EXPECT_EQ(*PublicKeyFromPrivate(pair.private_key), pair.public_key);
  }
}

TEST(Keys, GeneratedKeysDiffer) {
  std::set<std::string> keys;
  for (int i = 0; i < 50; ++i) keys.insert(GenerateKeyPair().private_key);
  EXPECT_EQ(keys.size(), 50u);
}

TEST(Keys, MalformedPrivateKeysAreRejected) {
  for (const char* bad : {"", "short", "!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!=",
                          "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})
    EXPECT_FALSE(PublicKeyFromPrivate(bad)) << bad;
}

TEST(AppStateWords, StartUnknownAndSetIndependently) {
  AppStateManager m;
  EXPECT_EQ(m.GetState(), AppState{});
  EXPECT_EQ(m.GetState().Internet, "Unknown");
  m.SetTunnel("Running");
  m.SetSync("Scanning");
  EXPECT_EQ(m.GetTunnel(), "Running");
  EXPECT_EQ(m.GetSync(), "Scanning");
  EXPECT_EQ(m.GetAgent(), "Unknown");
  EXPECT_EQ(&GetAppStateManager(), &GetAppStateManager());
}

TEST(AppStateWords, ConcurrentReadsNeverSeeATornWord) {
  AppStateManager m;
  std::atomic<bool> stop{false};
  std::jthread writer([&] {
    for (int i = 0; !stop; ++i) m.SetTunnel(i % 2 ? "Running" : "Stopping");
  });
  for (int i = 0; i < 20000; ++i) {
    const std::string t = m.GetState().Tunnel;
    ASSERT_TRUE(t == "Unknown" || t == "Running" || t == "Stopping") << t;
  }
  stop = true;
}

}  // namespace
}  // namespace kv::models

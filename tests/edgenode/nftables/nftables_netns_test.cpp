// The nftables helpers against the real nft, each case inside a network
// namespace of its own. A recording `nft` first in PATH notes every call and
// runs the real one, so the tests see which commands a helper chose to run.
#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/logging.h"
#include "nftables/nftables.h"
#include "support/netns.h"
#include "support/temp_dir.h"

namespace kv::nftables {
namespace {

using kv::testing::NetNs;
using kv::testing::ReadText;
using kv::testing::TempDir;
using kv::testing::WriteText;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kTable = "nat";
constexpr const char* kChain = "kalvesta_rules";

class NftablesNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KV_REQUIRE_NETNS();
    ASSERT_TRUE(ns_.ok());
    auto real_nft = util::Run({"sh", "-c", "command -v nft"});
    ASSERT_TRUE(real_nft.has_value()) << "nft is not installed";
    // One line per call, its arguments joined by "|".
    const std::string recorder = dir_.File("bin/nft");
    std::filesystem::create_directories(dir_.path() / "bin");
    WriteText(recorder, "#!/bin/sh\n(IFS='|'; printf '%s\\n' \"$*\") >> " + CallsFile() + "\nexec " +
                            util::TrimSpace(real_nft->out) + " \"$@\"\n");
    std::filesystem::permissions(recorder, std::filesystem::perms::owner_all);
    ::setenv("PATH", (dir_.File("bin") + ":" + std::getenv("PATH")).c_str(), 1);
    logging::EnableLogging(dir_.File("agent.log"), logging::Level::Debug);
  }
  void TearDown() override { logging::ResetToDefault(); }

  // Runs the helpers inside the test's namespace.
  void InNamespace(const std::function<void()>& fn) { ns_.Within(fn); }

  std::string CallsFile() const { return dir_.File("nft-calls"); }
  std::vector<std::string> TakeCalls() {
    const std::string text = ReadText(CallsFile());
    std::vector<std::string> calls;
    for (auto line : util::Split(text, '\n'))
      if (!line.empty()) calls.emplace_back(line);
    std::filesystem::remove(CallsFile());
    return calls;
  }
  std::string Log() const { return ReadText(dir_.File("agent.log")); }
  std::string Nft(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"nft"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = ns_.Exec(argv);
    return out ? out->out : "nft failed: " + out.error().msg;
  }
  std::string ListChain() { return Nft({"list", "chain", "ip", kTable, kChain}); }
  void CreateRuleTwice(const std::string& rule) {
    InNamespace([&] {
      CreateTable(kTable);
      CreateChain(kTable, kChain);
      CreateRule(kTable, kChain, rule);
      CreateRule(kTable, kChain, rule);
    });
  }
  int Count(const std::string& text, const std::string& piece) {
    int n = 0;
    for (size_t at = text.find(piece); at != text.npos; at = text.find(piece, at + 1)) ++n;
    return n;
  }

  TempDir dir_;
  NetNs ns_{"nft"};
};

TEST_F(NftablesNetnsTest, CreateTableTwiceCreatesOnceAndThenOnlyLists) {
  InNamespace([] { CreateTable(kTable); });
  EXPECT_THAT(TakeCalls(), ElementsAre("list|table|ip|nat", "create|table|ip|nat"));
  InNamespace([] { CreateTable(kTable); });
  EXPECT_THAT(TakeCalls(), ElementsAre("list|table|ip|nat"));
  EXPECT_EQ(Count(Nft({"list", "tables"}), "table ip nat"), 1);
  EXPECT_THAT(Log(), Not(HasSubstr("Failed")));
}

TEST_F(NftablesNetnsTest, CreateChainByNameAddsOnlyWhenMissing) {
  InNamespace([] {
    CreateTable(kTable);
    EXPECT_FALSE(ChainExists(kTable, kChain));
    CreateChain(kTable, kChain);
    EXPECT_TRUE(ChainExists(kTable, kChain));
  });
  TakeCalls();
  InNamespace([] { CreateChain(kTable, kChain); });
  EXPECT_THAT(TakeCalls(), ElementsAre("list|chain|ip|nat|kalvesta_rules"));
}

TEST_F(NftablesNetnsTest, CreateChainWithDeclarationAddsEachTimeWithoutChange) {
  const std::string declaration = "prerouting { type nat hook prerouting priority -100; policy accept; }";
  InNamespace([&] {
    CreateTable(kTable);
    EXPECT_FALSE(ChainExists(kTable, declaration));
  });
  TakeCalls();
  InNamespace([&] {
    CreateChain(kTable, declaration);
    CreateChain(kTable, declaration);
  });
  // The declaration stays one argument; nft accepts the identical base chain again.
  const std::string add = "add|chain|ip|nat|" + declaration;
  EXPECT_THAT(TakeCalls(), ElementsAre(::testing::StartsWith("list|chain|"), add,
                                       ::testing::StartsWith("list|chain|"), add));
  const std::string ruleset = Nft({"list", "table", "ip", kTable});
  EXPECT_EQ(Count(ruleset, "chain prerouting"), 1) << ruleset;
  EXPECT_THAT(ruleset, HasSubstr("type nat hook prerouting priority dstnat; policy accept;"));
  EXPECT_THAT(Log(), Not(HasSubstr("Failed")));
}

TEST_F(NftablesNetnsTest, CreateRuleTwiceAddsOnceAndFlushEmptiesTheChain) {
  const std::string rule = "tcp dport 8080 dnat to 10.20.0.5:80";
  CreateRuleTwice(rule);
  InNamespace([&] {
    EXPECT_TRUE(RuleExists(kTable, kChain, rule));
    EXPECT_FALSE(RuleExists(kTable, kChain, "tcp dport 8081 dnat to 10.20.0.5:80"));
  });
  EXPECT_EQ(Count(ListChain(), rule), 1);

  InNamespace([&] {
    FlushChain(kTable, kChain);
    EXPECT_FALSE(RuleExists(kTable, kChain, rule));
    EXPECT_TRUE(ChainExists(kTable, kChain));
  });
  EXPECT_THAT(Log(), Not(HasSubstr("Failed")));
}

TEST_F(NftablesNetnsTest, RuleThatNftRewritesIsNotFoundAndAddedAgain) {
  // nft lists a counter with its packets and bytes, so the given text never matches.
  const std::string rule = "tcp dport 8080 counter accept";
  CreateRuleTwice(rule);
  InNamespace([&] { EXPECT_FALSE(RuleExists(kTable, kChain, rule)); });
  EXPECT_EQ(Count(ListChain(), "tcp dport 8080 counter packets 0 bytes 0 accept"), 2);
}

TEST_F(NftablesNetnsTest, FailuresAreLoggedAndReturnedWithNftsReason) {
  std::vector<util::Status> failed;
  InNamespace([&] {
    EXPECT_FALSE(ChainExists("missing", kChain));
    EXPECT_FALSE(RuleExists("missing", kChain, "accept"));
    failed.push_back(FlushChain("missing", kChain));
    failed.push_back(CreateChain("missing", kChain));
    failed.push_back(CreateRule(kTable, kChain, "accept"));
  });
  for (const util::Status& status : failed) {
    ASSERT_FALSE(status.has_value());
    // nft's own first line says why, for the page and the log that show it.
    EXPECT_THAT(status.error().msg, HasSubstr(": exit status 1: Error: ")) << status.error().msg;
  }
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("Failed to list rules: nft list chain ip missing kalvesta_rules: exit status 1"));
  EXPECT_THAT(log, HasSubstr("Failed to flush chain: "));
  EXPECT_THAT(log, HasSubstr("Failed to create chain: "));
  // The output follows the error: nft's own message reaches the log.
  EXPECT_THAT(log, HasSubstr("Failed to add rule: nft add rule ip nat kalvesta_rules accept: exit status 1"));
  EXPECT_THAT(log, HasSubstr(", output: Error:"));
}

TEST_F(NftablesNetnsTest, DeleteTableRemovesItWithItsChainsAndOnlyIt) {
  CreateRuleTwice("tcp dport 8080 dnat to 10.20.0.5:80");
  ASSERT_TRUE(ns_.Exec({"nft", "add", "table", "ip", "keep_me"}).has_value());
  InNamespace([] {
    EXPECT_TRUE(TableExists(kTable));
    EXPECT_TRUE(DeleteTable(kTable).has_value());
    EXPECT_FALSE(TableExists(kTable));
    EXPECT_TRUE(DeleteTable(kTable).has_value());  // nothing left to delete
  });
  EXPECT_EQ(Nft({"list", "tables"}), "table ip keep_me\n");
}

}  // namespace
}  // namespace kv::nftables

// The relay list as the command line and the desktop program edit it: the
// printed lines, the record kept in the process and the list sent to the
// agent, with a recording stand-in for the local channel.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>

#include "logging/logging.h"
#include "models/models.h"
#include "relay/recording_channel.h"
#include "relay/relay.h"
#include "support/temp_dir.h"

namespace kv::models {
void PrintTo(const Relay& r, std::ostream* os) {
  *os << "{" << r.Node << ", " << r.Dest << ", " << r.Subnet << ", " << (r.Active ? "active" : "inactive") << "}";
}
}  // namespace kv::models

namespace kv::relay {
namespace {

using models::Relay;
using Relays = std::vector<Relay>;

constexpr const char* kRelayA = "relay-a.acme.kv";
constexpr const char* kRelayB = "relay-b.acme.kv";
constexpr const char* kPlain = "plain.acme.kv";

models::Peer PeerNamed(const std::string& dns, bool relay_host, const std::string& allowed) {
  models::Peer p;
  p.PrivateDNS = dns;
  p.RelayHost = relay_host;
  p.AllowedIPs = allowed;
  return p;
}

class RelayList : public ::testing::Test {
 protected:
  // A holder on a fresh file whose record has two relay hosts, one plain
  // peer and the given relay list.
  void Start(const Relays& relays) {
    manager_.reset();
    std::filesystem::remove(dir_.File("config.json"));
    manager_ = std::make_unique<models::ConfigManager>(dir_.File("config.json"), [&] {
      models::Config cfg = models::NewConfigWithGUID("guid-1");
      cfg.Wireguard.Peers = {PeerNamed(kRelayA, true, "100.127.0.2/32"), PeerNamed(kPlain, false, "100.127.0.3/32"),
                             PeerNamed(kRelayB, true, "100.127.0.4/32,10.9.0.0/24")};
      cfg.Wireguard.Relays = relays;
      return cfg;
    });
    Init(*manager_, channel_, out_);
  }
  Relays Live() const { return manager_->GetConfigCopyClient().Wireguard.Relays; }
  std::string Printed() const { return out_.str(); }

  testing::TempDir dir_;
  std::unique_ptr<models::ConfigManager> manager_;
  testing::RecordingChannel channel_;
  std::ostringstream out_;
};

// Debug lines of the logger (standard error until logging is set up).
class DebugLog {
 public:
  DebugLog() : level_(logging::GetLevel()) {
    logging::SetLevel(logging::Level::Debug);
    ::testing::internal::CaptureStderr();
  }
  ~DebugLog() { logging::SetLevel(level_); }
  std::string Take() { return ::testing::internal::GetCapturedStderr(); }

 private:
  logging::Level level_;
};

// ---------------------------------------------------------------- AddRelay

TEST_F(RelayList, NoneAndOffEmptyTheListAndStillSendIt) {
  for (const char* word : {"none", "off"}) {
    for (const Relays& before : {Relays{}, Relays{{kRelayA, "10.0.0.0/24", "10.0.0.0/24", true}}}) {
      SCOPED_TRACE(std::string(word) + " with " + std::to_string(before.size()) + " records");
      channel_.calls.clear();
      out_.str("");
      Start(before);
      AddRelay(word, {"10.1.0.0/24"});
      EXPECT_EQ(Printed(), std::string(word) + " false\nAll relays have been deleted\n");
      EXPECT_TRUE(Live().empty());
      EXPECT_EQ(channel_.SentRelayLists(), std::vector<Relays>{Relays{}});
    }
  }
}

TEST_F(RelayList, AnotherRelayNodeKeepsTheListAndResendsIt) {
  const Relays before{{kRelayA, "10.0.0.0/24", "10.0.0.0/24", true}};
  Start(before);
  AddRelay(kRelayB, {"10.1.0.0/24"});
  EXPECT_EQ(Printed(), fmt::format("{} true\nError: {} is already the relay node\n", kRelayB, kRelayA));
  EXPECT_EQ(Live(), before);
  EXPECT_EQ(channel_.SentRelayLists(), std::vector<Relays>{before});
}

TEST_F(RelayList, RefusalsSendNothing) {
  const Relays via_a{{kRelayA, "10.0.0.0/24", "10.0.0.0/24", true}};
  struct Case {
    const char* node;
    Relays before;
    std::vector<std::string> dests;
    std::string printed;
  } cases[] = {
      {kPlain, {}, {"10.1.0.0/24"}, fmt::format("{} false\nError: {} is not a valid relay node\n", kPlain, kPlain)},
      {"unknown.acme.kv", {}, {"all"}, "unknown.acme.kv false\nError: unknown.acme.kv is not a valid relay node\n"},
      {kRelayA, via_a, {}, fmt::format("{} true\nNo relays to add\n", kRelayA)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node);
    out_.str("");
    Start(c.before);
    AddRelay(c.node, c.dests);
    EXPECT_EQ(Printed(), c.printed);
    EXPECT_EQ(Live(), c.before);
    EXPECT_TRUE(channel_.calls.empty());
  }
}

TEST_F(RelayList, AllWinsAsOneInactiveRecord) {
  Start({{kRelayA, "10.0.0.0/24", "10.0.0.0/24", true}});
  AddRelay(kRelayA, {"10.1.0.0/24", "all", "10.2.0.0/24"});
  const Relays all{{kRelayA, "all", "0.0.0.0/0", false}};
  EXPECT_EQ(Printed(), fmt::format("{} true\n", kRelayA));
  EXPECT_EQ(Live(), all);
  EXPECT_EQ(channel_.SentRelayLists(), std::vector<Relays>{all});
}

TEST_F(RelayList, SubnetAfterAllReplacesTheList) {
  Start({{kRelayA, "all", "0.0.0.0/0", true}});
  AddRelay(kRelayA, {"10.0.0.0/24"});
  const Relays one{{kRelayA, "10.0.0.0/24", "10.0.0.0/24", true}};
  EXPECT_EQ(Live(), one);
  EXPECT_EQ(channel_.SentRelayLists(), std::vector<Relays>{one});
}

TEST_F(RelayList, DestinationsAppendInOrder) {
  Start({{kRelayA, "10.20.0.0/24", "10.20.0.0/24", false}});
  AddRelay(kRelayA, {"rtsp://192.168.1.50:554/stream", "10.1.2.3/24", "10.9.9.9", "10.9.9.9", "10.20.0.0/24",
                     "not a host!", "fd00::1", "10.30.0.0/16"});
  EXPECT_EQ(Printed(), fmt::format("{} true\n"
                                   "Warning: 10.20.0.0/24 already has a relay\n"
                                   "Error: not a host! is not a valid destination\n",
                                   kRelayA));
  const Relays expected{
      {kRelayA, "10.20.0.0/24", "10.20.0.0/24", false},      // kept as it was
      {kRelayA, "192.168.1.50", "192.168.1.50/32", true},    // URL reduced to its host
      {kRelayA, "10.1.2.3/24", "10.1.2.3/24", true},         // host bits stay
      {kRelayA, "10.9.9.9", "10.9.9.9/32", true},            // the same new subnet twice
      {kRelayA, "10.9.9.9", "10.9.9.9/32", true},
      {kRelayA, "10.30.0.0/16", "10.30.0.0/16", true},       // after the refused ones
  };
  EXPECT_EQ(Live(), expected);
  EXPECT_EQ(channel_.SentRelayLists(), std::vector<Relays>{expected});
}

TEST_F(RelayList, FailedSendIsOnlyLogged) {
  Start({});
  channel_.error = "dial unix /tmp/kalvesta-agent.sock: connect: no such file or directory";
  DebugLog log;
  AddRelay(kRelayA, {"10.0.0.0/24"});
  const std::string logged = log.Take();
  EXPECT_NE(logged.find("Failed to update relays on agent: dial unix"), std::string::npos) << logged;
  EXPECT_EQ(Live(), (Relays{{kRelayA, "10.0.0.0/24", "10.0.0.0/24", true}}));
}

// ---------------------------------------------------------------- NameToSubnets32

TEST(RelayNameToSubnets32, Forms) {
  struct Case {
    std::string dest;
    std::vector<std::string> subnets;
  } cases[] = {
      {"10.1.2.3/24", {"10.1.2.3/24"}},
      {"0.0.0.0/0", {"0.0.0.0/0"}},
      {"fd00::/64", {"fd00::/64"}},
      {"10.0.0.7", {"10.0.0.7/32"}},
      {"  10.0.0.8\t", {"10.0.0.8/32"}},
      {"fd00::1", {}},
      {"fe80::1", {}},
      {"rtsp://192.168.1.50:554/stream", {"192.168.1.50/32"}},
      {"http://user@10.0.0.9/?q=1", {"10.0.0.9/32"}},
      {"http://[fd00::2]:80/", {}},
      {"localhost", {"127.0.0.1/32"}},
      {"http://localhost:8080/", {"127.0.0.1/32"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dest);
    auto got = NameToSubnets32(c.dest);
    ASSERT_TRUE(got.has_value()) << got.error().msg;
    EXPECT_EQ(*got, c.subnets);
  }
}

TEST(RelayNameToSubnets32, RefusedWithoutAsking) {
  struct Case {
    std::string dest, error;
  } cases[] = {
      {"", "empty name"},
      {" \t", "empty name"},
      // No host at all: an absolute path, or a URL without authority.
      {"/stream", "invalid host name"},
      {"http://:554/stream", "invalid host name"},
      {"camera:554", "invalid host name"},
      // Never handed to a resolver.
      {"not a host!", "invalid host name"},
      {"-rf", "invalid host name"},
      {"a..b", "invalid host name"},
      {std::string(64, 'a') + ".kv", "invalid host name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dest);
    auto got = NameToSubnets32(c.dest);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().msg.find(c.error), std::string::npos) << got.error().msg;
  }
}

// ---------------------------------------------------------------- RelayHostEnableClient

TEST_F(RelayList, EnableWithoutRelaysLogsAndSendsNothing) {
  Start({});
  DebugLog log;
  RelayHostEnableClient(true, "");
  EXPECT_NE(log.Take().find("No relays to update"), std::string::npos);
  EXPECT_TRUE(channel_.calls.empty());
}

TEST_F(RelayList, EnableSwitchesTheNamedNodesRecords) {
  Start({{kRelayA, "all", "0.0.0.0/0", false},
         {kRelayB, "10.9.0.0/24", "10.9.0.0/24", false},
         {kRelayA, "10.1.0.0/24", "10.1.0.0/24", false}});
  RelayHostEnableClient(true, "");  // the first record's node
  const Relays on_a{{kRelayA, "all", "0.0.0.0/0", true},
                    {kRelayB, "10.9.0.0/24", "10.9.0.0/24", false},
                    {kRelayA, "10.1.0.0/24", "10.1.0.0/24", true}};
  EXPECT_EQ(Live(), on_a);

  RelayHostEnableClient(true, kRelayB);
  RelayHostEnableClient(false, kRelayA);
  const Relays only_b{{kRelayA, "all", "0.0.0.0/0", false},
                      {kRelayB, "10.9.0.0/24", "10.9.0.0/24", true},
                      {kRelayA, "10.1.0.0/24", "10.1.0.0/24", false}};
  EXPECT_EQ(Live(), only_b);
  const auto sent = channel_.SentRelayLists();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent.front(), on_a);
  EXPECT_EQ(sent.back(), only_b);
}

// ---------------------------------------------------------------- GetAllAllowedIPs

TEST_F(RelayList, AllowedIPsNeedAHub) {
  Start({});
  EXPECT_TRUE(GetAllAllowedIPs().empty());
  {
    std::unique_lock lock(manager_->StoreMutex());
    manager_->GetConfigInstance()->Wireguard.Servers = {PeerNamed("hub.kv", false, "100.127.0.0/16,10.8.0.0/24")};
  }
  EXPECT_EQ(GetAllAllowedIPs(), (std::vector<std::string>{"100.127.0.0/16,10.8.0.0/24", "100.127.0.2/32",
                                                          "100.127.0.3/32", "100.127.0.4/32", "10.9.0.0/24"}));
}

}  // namespace
}  // namespace kv::relay

// Gathering the screens' facts from a real agent service on a socket in a
// temporary folder. The test decides the agent's status words; every other
// method is the agent's own, so reply names and types are the real ones.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "daemon/daemon.h"
#include "logging/logging.h"
#include "rpcclient/rpcclient.h"
#include "rpcserver/rpcserver.h"
#include "screens/screens.h"
#include "support/temp_dir.h"

namespace kv::screens {
namespace {

using common::ValueMap;

class Gather : public ::testing::Test {
 protected:
  void SetUp() override {
    common::RegisterTypes();
    logging::SetLevel(logging::Level::Error);
    manager_ = std::make_unique<models::ConfigManager>(dir_.File("config.json"), [] {
      models::Config cfg = models::NewConfigWithGUID("guid-1");
      cfg.Username = "ana";
      cfg.AuthToken = "tok";
      cfg.Authenticated = true;
      models::Peer fresh, silent, hub;
      fresh.Name = "fresh";
      fresh.PublicKey = "KEY-FRESH";
      fresh.LastHandshake = util::Time::FromUnix(util::Time::Now().unix_sec - 30);
      silent.Name = "silent";
      silent.PublicKey = "KEY-SILENT";
      hub.PrivateDNS = "hub.mesh";
      hub.PublicKey = "KEY-HUB";
      cfg.Wireguard.Peers = {fresh, silent};
      cfg.Wireguard.Servers = {hub};
      return cfg;
    });
  }
  void TearDown() override {
    server_.Stop();
    if (thread_.joinable()) thread_.join();
    logging::SetLevel(logging::Level::Info);
  }

  // The status words answer comes first, so the agent's own method of that
  // name is not registered.
  void StartAgent(std::function<void(ValueMap&)> app_state) {
    (void)server_.Register("Daemon.GetAppState", [app_state](const rpcserver::CallContext&, const ValueMap&,
                                                             ValueMap& reply) {
      app_state(reply);
      return util::Status{};
    });
    daemon_ = std::make_unique<daemon::Daemon>(*manager_);
    daemon_->Register(server_);
    ASSERT_TRUE(server_.Open(path_).has_value());
    thread_ = std::thread([this] { server_.Run(); });
  }
  // The agent's every method its own.
  void StartRealAgent() {
    daemon_ = std::make_unique<daemon::Daemon>(*manager_);
    daemon_->Register(server_);
    ASSERT_TRUE(server_.Open(path_).has_value());
    thread_ = std::thread([this] { server_.Run(); });
  }
  // A sync of the test's configuration whose download gives the outcome.
  daemon::SyncHooks SyncWithDownload(util::Status download) {
    daemon::SyncHooks hooks;
    hooks.manager = manager_.get();
    hooks.tunnel_up = [] { return true; };
    hooks.internet_up = [] { return true; };
    hooks.download = [download] { return download; };
    hooks.apply = [](const models::Config&) {};
    hooks.tunnel_stop = [] {};
    hooks.notify = [] {};
    hooks.now = util::Time::Now;
    return hooks;
  }
  static std::function<void(ValueMap&)> Words(std::string tunnel) {
    return [tunnel](ValueMap& reply) {
      reply["AppState"] = models::AppState{"Online", "Running", "Running", tunnel, "Done"};
    };
  }
  ScreenSources Sources(std::function<bool()> internet = [] { return true; }) {
    return {rpc_, *manager_, std::move(internet)};
  }

  testing::TempDir dir_;
  std::string path_ = dir_.File("agent.sock");
  std::unique_ptr<models::ConfigManager> manager_;
  std::unique_ptr<daemon::Daemon> daemon_;
  rpcserver::Server server_{rpcserver::ServerOptions{.name = ""}};
  std::thread thread_;
  rpcclient::RPCClient rpc_{rpcclient::ClientSettings{.agent_socket = path_}};
};

TEST_F(Gather, PeersOnlyWhileTheTunnelRuns) {
  StartAgent(Words("Running"));
  const ScreenInput running = GatherStatus(Sources());
  ASSERT_TRUE(running.agent_reachable);
  ASSERT_TRUE(running.app_state.has_value());
  EXPECT_EQ(running.app_state->Tunnel, "Running");
  EXPECT_TRUE(running.internet_up);
  EXPECT_EQ(running.config.Username, "ana");
  ASSERT_EQ(running.peers.size(), 2u);
  EXPECT_EQ(running.peers[0].Name, "fresh");
  EXPECT_TRUE(running.peers[0].IsAlive) << "the agent's alive flag comes through";
  EXPECT_FALSE(running.peers[1].IsAlive);
  const std::string screen = RenderStatus(running, "");
  EXPECT_NE(screen.find("fresh"), std::string::npos);

  const ScreenInput with_stats = GatherStatus(Sources(), true);
  ASSERT_EQ(with_stats.peers.size(), 2u);
  EXPECT_EQ(with_stats.peers[1].Name, "silent");
}

TEST_F(Gather, StoppedTunnelAsksForNoPeers) {
  StartAgent(Words("Stopped"));
  for (bool with_statistics : {false, true}) {
    const ScreenInput in = GatherStatus(Sources([] { return false; }), with_statistics);
    EXPECT_TRUE(in.agent_reachable);
    EXPECT_TRUE(in.peers.empty());
    EXPECT_TRUE(in.internet_up) << "the agent's word, not this process's test";
  }
}

TEST_F(Gather, ReplyWithoutRecordLeavesTheWordsEmpty) {
  StartAgent([](ValueMap& reply) { reply["AppState"] = std::string("Running"); });
  const ScreenInput in = GatherStatus(Sources());
  EXPECT_TRUE(in.agent_reachable);
  EXPECT_FALSE(in.app_state.has_value());
  EXPECT_TRUE(in.peers.empty());
  const std::string screen = RenderStatus(in, "");
  EXPECT_EQ(screen.find("***"), std::string::npos) << "neither 'not installed' nor 'not running'";
  EXPECT_NE(RenderAbout(in).find("         Tunnel: \n"), std::string::npos);
}

// The agent tests the link with the service's settings; this process's own
// test, with the shell's, runs only when no agent has a word for it yet.
TEST_F(Gather, TheInternetWordIsTheAgentsWhenItHasOne) {
  int tests = 0;
  bool local_up = false;
  auto local_test = [&] {
    ++tests;
    return local_up;
  };
  const struct Row {
    std::optional<std::string> agents_word;  // none: no agent, or a reply without a record
    bool local_up, want_up, tested;
  } rows[] = {
      {"Online", false, true, false},
      {"Offline", true, false, false},
      {"Unknown", true, true, true},  // started, its first test not run yet
      {"Unknown", false, false, true},
      {std::nullopt, true, true, true},
  };
  // Nobody answers yet.
  local_up = true;
  EXPECT_TRUE(GatherStatus(Sources(local_test)).internet_up);
  EXPECT_EQ(tests, 1);

  const Row* row = nullptr;
  StartAgent([&row](ValueMap& reply) {
    if (row->agents_word) reply["AppState"] = models::AppState{*row->agents_word, "Running", "Running", "Stopped", "Done"};
  });
  for (const Row& r : rows) {
    row = &r;
    local_up = r.local_up;
    for (bool about : {false, true}) {
      tests = 0;
      const ScreenInput in = about ? GatherAbout(Sources(local_test)) : GatherStatus(Sources(local_test), true);
      const std::string said = r.agents_word.value_or("no record");
      EXPECT_TRUE(in.agent_reachable) << said;
      EXPECT_EQ(in.internet_up, r.want_up) << said << (about ? " (about)" : "");
      EXPECT_EQ(tests, r.tested ? 1 : 0) << said << (about ? " (about)" : "");
    }
  }
}

TEST_F(Gather, AboutAsksForTheFirstServersLastContact) {
  StartAgent(Words("Running"));
  const ScreenInput in = GatherAbout(Sources());
  EXPECT_TRUE(in.agent_reachable);
  // The agent has seen no handshake of the hub: the zero time, shown as "-".
  EXPECT_TRUE(in.last_contact.IsZero());
  EXPECT_NE(RenderAbout(in).find("   Last Contact: -\n"), std::string::npos);
}

// The agent records how each sync ended and hands it to every screen: the
// download's own error rather than the step's, without the log's lead.
TEST_F(Gather, TheAgentsLastSync) {
  StartRealAgent();
  models::AppStateManager& words = models::GetAppStateManager();
  words.SetSync("Waiting");
  ASSERT_FALSE(daemon::SyncTask(SyncWithDownload(util::Fail("sync - server x returned status code 404"))).has_value());
  ScreenInput in = GatherStatus(Sources());
  ASSERT_TRUE(in.last_sync.has_value());
  EXPECT_FALSE(in.last_sync->ok);
  EXPECT_EQ(in.last_sync->error, "server x returned status code 404");
  EXPECT_LT(util::Time::Now().SecondsSince(in.last_sync->time), 5.0);

  ASSERT_TRUE(daemon::SyncTask(SyncWithDownload({})).has_value());
  in = GatherStatus(Sources());
  ASSERT_TRUE(in.last_sync.has_value());
  EXPECT_TRUE(in.last_sync->ok);
  EXPECT_EQ(in.last_sync->error, "");
  const util::Time ended = in.last_sync->time;

  // A sync that finds another running leaves the running one's record.
  words.SetSync("Scanning");
  EXPECT_FALSE(daemon::SyncTask(SyncWithDownload({})).has_value());
  words.SetSync("Waiting");
  in = GatherStatus(Sources());
  EXPECT_TRUE(in.last_sync->ok);
  EXPECT_EQ(in.last_sync->time, ended);
  // A sync that waits for the internet is one that did not happen, and says so.
  daemon::SyncHooks offline = SyncWithDownload({});
  offline.internet_up = [] { return false; };
  EXPECT_FALSE(daemon::SyncTask(offline).has_value());
  in = GatherStatus(Sources());
  EXPECT_FALSE(in.last_sync->ok);
  EXPECT_EQ(in.last_sync->error, "no Internet - waiting");
}

TEST_F(Gather, SilentAgentGivesEmptyFactsAndNoRawErrors) {
  ::testing::internal::CaptureStdout();
  const ScreenInput about = GatherAbout(Sources());
  // No "connect /run/...: no such file or directory": the screen says it.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(about.agent_reachable);
  EXPECT_TRUE(about.last_contact.IsZero()) << "not asked: unknown";
  const std::string screen = RenderAbout(about);
  EXPECT_NE(screen.find("   Last Contact: -\n"), std::string::npos) << screen;
  EXPECT_NE(screen.find("         Tunnel: unknown (the agent is not running)\n"), std::string::npos) << screen;

  ::testing::internal::CaptureStdout();
  const ScreenInput status = GatherStatus(Sources());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "the status screen reports nothing of it";
  EXPECT_FALSE(status.agent_reachable);
  EXPECT_FALSE(status.app_state.has_value());
  EXPECT_TRUE(status.peers.empty());
}

}  // namespace
}  // namespace kv::screens

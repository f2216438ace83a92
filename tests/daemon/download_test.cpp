// The configuration download: the answer laid over the request, the peers
// derived from it, and whole downloads against a loopback server.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <thread>

#include "daemon/daemon.h"
#include "daemon/fresh_config.h"
#include "support/loopback_http.h"
#include "support/temp_dir.h"

namespace kv::daemon {
namespace {

using nlohmann::json;

const util::Time kNow = util::Time::FromUnix(1'700'000'000);
util::Time Ago(int seconds) { return util::Time::FromUnix(kNow.unix_sec - seconds); }

json PeerObject(const std::string& name, const std::string& key) {
  return {{"Name", name},         {"Description", ""},          {"NodeID", "n-" + name},
          {"PrivateDNS", name + ".mesh"}, {"SecureIP", "100.127.0.9"}, {"LocalIP", "192.168.1.7"},
          {"LocalEndpoint", ""},  {"PublicEndpoint", "203.0.113.9:51820"}, {"Endpoint", "203.0.113.9:51820"},
          {"PublicKey", key},     {"Keepalive", "25"},          {"AllowedIPs", "10.10.0.5/32"}};
}

json ServerObject() {
  return {{"Name", "hub"},      {"Description", "hub"}, {"NodeID", "h1"},       {"PrivateDNS", "hub.mesh"},
          {"MACs", ""},         {"Endpoint", "198.51.100.1:51820"}, {"SecureIP", "100.127.128.1"},
          {"PublicKey", "HUBKEY"}, {"AllowedIPs", "100.127.128.0/18"}, {"Keepalive", "25"}};
}

json FullAnswer() {
  return {{"Error", ""},
          {"AccountID", "acct"},
          {"AuthToken", "token-2"},
          {"Plan", "pro"},
          {"NodeID", "node-1"},
          {"Wireguard.SecureIP", "100.127.0.5"},
          {"Wireguard.DNS", "100.127.0.1"},
          {"Wireguard.PrivateDNS", "me.mesh"},
          {"Wireguard.PublicDNS", "me.example"},
          {"Wireguard.PublicIP", "203.0.113.5"},
          {"Wireguard.AllowedIPs", "100.127.0.0/16"},
          {"Wireguard.Network", "192.168.1.0/24"},
          {"Wireguard.Relay", false},
          {"Wireguard.RemoteGateway", ""},
          {"Wireguard.Servers", json::array({ServerObject()})},
          {"Wireguard.Peers", json::array({PeerObject("b", "KEYB")})}};
}

json Request() {
  models::Config cfg;
  cfg.AuthToken = "token-1";
  cfg.GUID = "guid-1";
  return DownloadRequestBody(cfg, LocalFacts{.macs = {"aa:bb:cc:dd:ee:01", "aa:bb:cc:dd:ee:02"}, .hostname = "h"});
}

TEST(DownloadRequest, TextsInKeyOrder) {
  const json body = Request();
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) {
    keys.push_back(key);
    EXPECT_TRUE(value.is_string()) << key;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"AuthToken", "Build", "Error", "GUID", "Hostname", "LocalEndpoint",
                                            "LocalIP", "MACs", "NodeType", "Nodename", "Platform", "PublicKey",
                                            "Username", "Version"}));
  EXPECT_EQ(body["MACs"], "aa:bb:cc:dd:ee:01,aa:bb:cc:dd:ee:02");
  EXPECT_EQ(body["Platform"], "linux amd64");
}

TEST(DownloadResponse, MissingKeysKeepWhatTheRequestSent) {
  json answer = FullAnswer();
  answer.erase("Error");
  answer.erase("AuthToken");
  auto parsed = ParseDownloadResponse(answer.dump(), Request());
  ASSERT_TRUE(parsed.has_value()) << parsed.error().msg;
  EXPECT_EQ(parsed->error, "");
  EXPECT_EQ(parsed->auth_token, "token-1");
  EXPECT_EQ(parsed->account_id, "acct");
}

TEST(DownloadResponse, EmptyNodeIDLeavesTheNodeSettings) {
  json answer = FullAnswer();
  answer["NodeID"] = "";
  auto parsed = ParseDownloadResponse(answer.dump(), Request());
  ASSERT_TRUE(parsed.has_value());
  models::Config cfg;
  cfg.NodeID = "old";
  cfg.Wireguard.SecureIP = "100.127.0.1";
  cfg.Wireguard.DNS = "old-dns";
  ApplyDownloadSettings(cfg, *parsed);
  EXPECT_EQ(cfg.AccountID, "acct");
  EXPECT_EQ(cfg.AuthToken, "token-2");
  EXPECT_EQ(cfg.Plan, "pro");
  EXPECT_EQ(cfg.NodeID, "old");
  EXPECT_EQ(cfg.Wireguard.SecureIP, "100.127.0.1");
  EXPECT_EQ(cfg.Wireguard.DNS, "old-dns");
  EXPECT_EQ(parsed->peers.size(), 1u);  // the lists still come

  auto full = ParseDownloadResponse(FullAnswer().dump(), Request());
  ApplyDownloadSettings(cfg, *full);
  EXPECT_EQ(cfg.NodeID, "node-1");
  EXPECT_EQ(cfg.Wireguard.Name, "node-1");
  EXPECT_EQ(cfg.Wireguard.SecureIP, "100.127.0.5");
  EXPECT_EQ(cfg.Wireguard.Network, "192.168.1.0/24");
}

TEST(DownloadResponse, RelayFlagOnlyForTrue) {
  const std::pair<json, bool> cases[] = {{true, true}, {"true", true}, {"True", false}, {1, false}, {false, false}};
  for (const auto& [value, want] : cases) {
    json answer = FullAnswer();
    answer["Wireguard.Relay"] = value;
    json peer = PeerObject("b", "KEYB");
    peer["Relay"] = value;
    answer["Wireguard.Peers"] = json::array({peer});
    auto parsed = ParseDownloadResponse(answer.dump(), Request());
    ASSERT_TRUE(parsed.has_value()) << value;
    EXPECT_EQ(parsed->relay, want) << value;
    EXPECT_EQ(parsed->peers[0].peer.RelayHost, want) << value;
  }
}

TEST(DownloadResponse, HostileAnswersAreRefusedWithClearErrors) {
  struct Case {
    std::string what, body, error_part;
  } cases[] = {
      {"html", "<html><body>502</body></html>", "invalid character '<' looking for beginning of value"},
      {"empty", "", "unexpected end of JSON input"},
      {"list", "[1,2]", "cannot unmarshal a list"},
      {"node id a number", [] { json a = FullAnswer(); a["NodeID"] = 5; return a.dump(); }(), "\"NodeID\" is a number"},
      {"peers a text", [] { json a = FullAnswer(); a["Wireguard.Peers"] = "none"; return a.dump(); }(),
       "\"Wireguard.Peers\" is a text, not a list"},
      {"peers missing", [] { json a = FullAnswer(); a.erase("Wireguard.Peers"); return a.dump(); }(),
       "\"Wireguard.Peers\" is missing"},
      {"peer key missing", [] { json a = FullAnswer(); a["Wireguard.Peers"][0].erase("PublicKey"); return a.dump(); }(),
       "peer 0: \"PublicKey\" is missing"},
      {"server entry a number", [] { json a = FullAnswer(); a["Wireguard.Servers"] = json::array({7}); return a.dump(); }(),
       "holds a number, not an object"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseDownloadResponse(c.body, Request());
    ASSERT_FALSE(parsed.has_value()) << c.what;
    EXPECT_NE(parsed.error().msg.find(c.error_part), std::string::npos) << c.what << ": " << parsed.error().msg;
  }
  // A refusal needs nothing else.
  auto refused = ParseDownloadResponse(R"({"Error":"device not authorized","NodeID":5})", Request());
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->error, "device not authorized");
}

TEST(DownloadResponse, DamagedAnswersNeverCrash) {
  const std::string good = FullAnswer().dump();
  const json request = Request();
  std::mt19937 random(20261216);
  int refused = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string damaged = good;
    const int edits = 1 + static_cast<int>(random() % 8);
    for (int e = 0; e < edits; ++e) {
      const size_t at = random() % damaged.size();
      switch (random() % 3) {
        case 0: damaged[at] = static_cast<char>(random() % 256); break;
        case 1: damaged.erase(at, 1 + random() % 16); break;
        default: damaged.insert(at, 1, "{}[]\",:0tn"[random() % 11]); break;
      }
      if (damaged.empty()) damaged = "{";
    }
    auto parsed = ParseDownloadResponse(damaged, request);
    if (!parsed) {
      ++refused;
      EXPECT_FALSE(parsed.error().msg.empty());
    }
  }
  EXPECT_GT(refused, 1000);  // most damage is seen
}

models::WgPeerMap Stats(const std::string& key, util::Time handshake) {
  models::WgPeer p;
  p.PublicKey = key;
  p.LastHandshakeTime = handshake;
  return {{key, p}};
}

TEST(BuildPeers, AliveWindowAndHubRule) {
  struct Case {
    std::string what;
    std::optional<util::Time> ours;     // this node's handshake with the peer
    std::optional<std::string> hubs;    // the hub's, as the server writes it
    bool alive, alive_hub;
    std::string allowed;
  } cases[] = {
      {"never seen", std::nullopt, std::nullopt, false, false, "10.10.0.5/32"},
      {"100 s ago", Ago(100), std::nullopt, true, false, "10.10.0.5/32"},
      {"300 s ago", Ago(300), std::nullopt, false, false, "10.10.0.5/32"},
      {"hub sees it, we do not", std::nullopt, "2023-11-14 22:13:10 +0000 UTC", false, true, ""},
      {"hub and we see it", Ago(5), "2023-11-14 22:13:10 +0000 UTC", true, true, "10.10.0.5/32"},
  };
  for (const auto& c : cases) {
    json answer = FullAnswer();
    if (c.hubs) answer["Wireguard.Peers"][0]["LastHandshake"] = *c.hubs;
    auto parsed = ParseDownloadResponse(answer.dump(), Request());
    ASSERT_TRUE(parsed.has_value());
    const auto stats = c.ours ? Stats("KEYB", *c.ours) : models::WgPeerMap{};
    const auto peers = BuildPeers(*parsed, stats, {}, "192.168.1.0/24", kNow);
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].IsAlive, c.alive) << c.what;
    EXPECT_EQ(peers[0].IsAliveHub, c.alive_hub) << c.what;
    EXPECT_EQ(peers[0].AllowedIPs, c.allowed) << c.what;
  }
}

TEST(BuildPeers, RelaySubnetsAndRelayHostNetwork) {
  json answer = FullAnswer();
  answer["Wireguard.Peers"][0]["Relay"] = true;
  auto parsed = ParseDownloadResponse(answer.dump(), Request());
  ASSERT_TRUE(parsed.has_value());
  const std::vector<models::Relay> relays{{"b.mesh", "192.168.50.0/24", "192.168.50.0/24", true},
                                          {"b.mesh", "192.168.60.0/24", "192.168.60.0/24", false},
                                          {"c.mesh", "192.168.70.0/24", "192.168.70.0/24", true}};
  const auto peers = BuildPeers(*parsed, {}, relays, "192.168.1.0/24", kNow);
  EXPECT_EQ(peers[0].AllowedIPs, "10.10.0.5/32,192.168.50.0/24,192.168.1.0/24");
  answer["Wireguard.Peers"][0]["AllowedIPs"] = "";
  answer["Wireguard.Peers"][0]["Relay"] = false;
  const auto no_networks = BuildPeers(*ParseDownloadResponse(answer.dump(), Request()), {}, relays, "", kNow);
  EXPECT_EQ(no_networks[0].AllowedIPs, ",192.168.50.0/24");
}

TEST(BuildServers, RecentHandshakeMakesAliveAndContact) {
  auto parsed = ParseDownloadResponse(FullAnswer().dump(), Request());
  const auto servers = BuildServers(*parsed, Stats("HUBKEY", Ago(30)), kNow);
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_TRUE(servers[0].IsAlive && servers[0].IsContact);
  EXPECT_EQ(servers[0].LastContact, kNow);
  EXPECT_EQ(servers[0].AllowedIPs, "100.127.128.0/18");
  EXPECT_EQ(servers[0].PersistentKeepalive, "25");
  EXPECT_FALSE(BuildServers(*parsed, {}, kNow)[0].IsAlive);
}

TEST(ApplyReachability, LocalPeersUseTheirLanEndpoint) {
  struct Case {
    std::string local_endpoint, public_endpoint;
    bool reachable, local;
    std::string endpoint;
  } cases[] = {
      {"192.168.1.7:51999", "203.0.113.9:51820", true, true, "192.168.1.7:51999"},
      {"", "203.0.113.9:51820", true, true, "192.168.1.7:51820"},
      {"", "203.0.113.9", true, true, "203.0.113.9:51820"},  // no port: as the server sent it
      {"", "203.0.113.9:51820", true, false, "203.0.113.9:51820"},
      {"", "203.0.113.9:51820", false, false, "203.0.113.9:51820"},
  };
  for (const auto& c : cases) {
    models::Peer p;
    p.PublicKey = "KEYB";
    p.LocalIP = "192.168.1.7";
    p.LocalEndpoint = c.local_endpoint;
    p.PublicEndpoint = c.public_endpoint;
    p.Endpoint = "203.0.113.9:51820";
    std::vector<models::Peer> peers{p};
    ApplyReachability(peers, {{{"KEYB", c.reachable}}, {{"KEYB", c.local}}}, kNow);
    EXPECT_EQ(peers[0].Endpoint, c.endpoint) << c.local_endpoint << " " << c.public_endpoint;
    EXPECT_EQ(peers[0].IsContact, c.reachable);
    EXPECT_EQ(peers[0].IsLocal, c.local);
    EXPECT_EQ(peers[0].LastContact.IsZero(), !c.reachable);
  }
}

TEST(ParseHubHandshake, GoTimeText) {
  auto t = ParseHubHandshake("2024-08-13 08:19:05.5 +0200 CEST");
  ASSERT_TRUE(t.has_value()) << t.error().msg;
  EXPECT_EQ(t->RFC3339(), "2024-08-13T08:19:05.5+02:00");
  EXPECT_EQ(ParseHubHandshake("2024-08-13 08:19:05 +0000 UTC")->RFC3339(), "2024-08-13T08:19:05Z");
  for (const char* bad : {"", "2024-08-13T08:19:05Z", "2024-13-13 08:19:05 +0000 UTC", "2024-08-13 08:19 +0000 UTC",
                          "2024-08-13 08:19:05.1234567890 +0000 UTC", "2024-08-13 08:19:05 0000 UTC"})
    EXPECT_FALSE(ParseHubHandshake(bad).has_value()) << bad;
}

// ---------------------------------------------------------------- whole downloads

class WholeDownload : public ::testing::Test {
 protected:
  models::ConfigManager& Manager(const std::string& server) {
    return config_.Fresh(server, [](models::Config& cfg) {
      cfg.AuthToken = "token-1";
      cfg.Authenticated = true;
      cfg.NodeName = "";
    });
  }
  DownloadHooks Hooks() {
    DownloadHooks hooks;
    hooks.gather = [] {
      return util::Result<LocalFacts>(LocalFacts{.mac = "aa:bb:cc:dd:ee:01",
                                                 .macs = {"aa:bb:cc:dd:ee:01"},
                                                 .outbound_ip = "192.168.1.20",
                                                 .local_endpoint = "192.168.1.20:51820",
                                                 .hostname = "host-a",
                                                 .stats = Stats("KEYB", Ago(10))});
    };
    hooks.reach = [](const std::vector<models::Peer>& peers) {
      netwk::ReachableMaps maps;
      for (const auto& p : peers) maps.reachable[p.PublicKey] = maps.local[p.PublicKey] = true;
      return maps;
    };
    hooks.now = [] { return kNow; };
    return hooks;
  }
  testing::FreshConfig config_;
};

TEST_F(WholeDownload, StoresTheMeshAndTheLocalFacts) {
  testing::LoopbackHttp central(R"(/api/client/get/config/(.*))", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(FullAnswer().dump(), "application/json");
  });
  models::ConfigManager& manager = Manager(central.url());
  ASSERT_TRUE(ConfigDownload(manager, Hooks()).has_value());
  const httplib::Request sent = central.last();
  EXPECT_EQ(sent.path, "/api/client/get/config/guid-1");
  EXPECT_EQ(sent.get_header_value("User-Agent"), "Kalesta-Client/1.2");
  EXPECT_EQ(json::parse(sent.body)["LocalEndpoint"], "192.168.1.20:51820");

  const models::Config stored = config_.Stored();
  EXPECT_EQ(stored.Wireguard.SecureIP, "100.127.0.5");
  EXPECT_EQ(stored.AuthToken, "token-2");
  EXPECT_EQ(stored.Wireguard.LocalIP, "192.168.1.20");
  EXPECT_EQ(stored.Wireguard.MACs, "aa:bb:cc:dd:ee:01");
  ASSERT_EQ(stored.Wireguard.Peers.size(), 1u);
  EXPECT_TRUE(stored.Wireguard.Peers[0].IsAlive);
  EXPECT_TRUE(stored.Wireguard.Peers[0].IsLocal);
  EXPECT_EQ(stored.Wireguard.Peers[0].Endpoint, "192.168.1.7:51820");
  ASSERT_EQ(stored.Wireguard.Servers.size(), 1u);
  EXPECT_EQ(stored.Updated, util::FormatDatef("%Y-%m-%d %H:%M:%S", kNow.InLocal()));
}

TEST_F(WholeDownload, RefusalLogsOutAndNamesTheNode) {
  testing::LoopbackHttp central(R"(/api/client/get/config/(.*))", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"Error":"device not authorized"})", "application/json");
  });
  models::ConfigManager& manager = Manager(central.url());
  auto done = ConfigDownload(manager, Hooks());
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().msg, "device not authorized");
  const models::Config stored = config_.Stored();
  EXPECT_FALSE(stored.Authenticated);
  EXPECT_EQ(stored.NodeName, "host-a");
  EXPECT_EQ(stored.AuthToken, "token-1");
}

TEST_F(WholeDownload, FailuresLeaveTheMeshAsItWas) {
  struct Case {
    std::string what;
    int status;
    std::string body, error_start;
  } cases[] = {
      {"status 500", 500, "oops", "sync - server http://127.0.0.1"},
      {"html", 200, "<html></html>", "sync - failed to decode JSON response: invalid character"},
      {"wrong type", 200, R"({"AccountID":1})", "sync - failed to decode JSON response: invalid response"},
  };
  for (const auto& c : cases) {
    testing::LoopbackHttp central(R"(/api/client/get/config/(.*))", [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "text/html");
    });
    models::ConfigManager& manager = Manager(central.url());
    {
      std::unique_lock lock(manager.StoreMutex());
      manager.GetConfigInstance()->Wireguard.Peers = {models::Peer{.Name = "kept"}};
      ASSERT_TRUE(manager.SaveWhileLocked().has_value());
    }
    auto done = ConfigDownload(manager, Hooks());
    ASSERT_FALSE(done.has_value()) << c.what;
    EXPECT_TRUE(done.error().msg.starts_with(c.error_start)) << c.what << ": " << done.error().msg;
    const models::Config after = manager.GetConfigCopy();
    ASSERT_EQ(after.Wireguard.Peers.size(), 1u) << c.what;
    EXPECT_EQ(after.Wireguard.Peers[0].Name, "kept");
  }
  // Nobody listening: the transport's failure.
  models::ConfigManager& manager = Manager("http://127.0.0.1:1");
  auto done = ConfigDownload(manager, Hooks());
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(done.error().msg.starts_with("sync - failed to contact the server http://127.0.0.1:1: "))
      << done.error().msg;
}

}  // namespace
}  // namespace kv::daemon

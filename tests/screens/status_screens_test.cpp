// The status, about and usage screens and the status as JSON, rendered from
// fixed inputs and compared with golden text.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>

#include "screens/screens.h"
#include "support/build_paths.h"
#include "support/temp_dir.h"

namespace kv::screens {
namespace {

using util::Time;

const Time kNow = Time::FromUnix(1723530000, 0, 0);  // 2024-08-13T06:20:00Z

std::string Golden(const std::string& name) {
  return kv::testing::ReadText(std::string(KV_TEST_DATA) + "/screens/" + name);
}

models::Peer MeshPeer(std::string name, std::string description, std::string dns, std::string ip) {
  models::Peer p;
  p.Name = std::move(name);
  p.Description = std::move(description);
  p.PrivateDNS = std::move(dns);
  p.SecureIP = std::move(ip);
  p.PublicKey = "KEY-" + p.Name;
  return p;
}

// An authenticated node with a running agent and tunnel, a working internet
// link, one peer of every marker and relays to group.
ScreenInput Sample() {
  ScreenInput in;
  in.build = {"Client", "1.2.2", "240813.0819"};
  in.now = kNow;
  in.invocation_name = "/opt/kv/bin/kalvesta";
  models::Config& c = in.config;
  c.Username = "ana@acme.test";
  c.AuthToken = "tok-9f8e7d6c";
  c.Authenticated = true;
  c.ConfigServer = "https://central.acme.test";
  c.AutoStart = true;
  c.Wireguard.SecureIP = "100.64.0.7";
  c.Wireguard.LocalEndpoint = "192.168.1.7:51820";
  c.Wireguard.PublicKey = "Pq8mXw1LxY0rT6bZ2vN4cK7hJ3sD9fG5aE1uI0oW2yQ=";
  c.Wireguard.PrivateKey = "SECRET-PRIVATE-KEY";
  c.Wireguard.PrivateDNS = "laptop.acme.kv";
  c.Wireguard.RelayHost = true;
  // One active entry, in the gw group: every group's line says "on".
  c.Wireguard.Relays = {{"gw.acme.kv", "10.1.0.0/24", "10.1.0.0/24", false},
                        {"edge.acme.kv", "192.168.50.0/24", "192.168.50.0/24", false},
                        {"gw.acme.kv", "10.2.0.0/16", "10.2.0.0/16", true},
                        {"gw.acme.kv", "10.1.0.0/24", "10.1.0.0/24", false}};
  c.Wireguard.Servers = {MeshPeer("hub", "", "hub.acme.kv", "100.64.0.1")};
  in.agent_reachable = true;
  in.app_state = models::AppState{"Online", "Running", "Running", "Running", "Done"};
  in.internet_up = true;

  models::Peer nas = MeshPeer("nas", "", "nas.acme.kv", "100.64.0.10");
  nas.IsAlive = nas.IsLocal = nas.RelayHost = true;  // local wins over relay
  models::Peer gw = MeshPeer("gw", "Gateway", "gw.acme.kv", "100.64.0.11");
  gw.IsAlive = gw.RelayHost = true;
  models::Peer cam = MeshPeer("cam", "Camera over the north east door (gate 2)", "cam.acme.kv", "100.64.0.12");
  cam.IsAlive = true;
  models::Peer printer = MeshPeer("Printer", "", "printer.acme.kv", "100.64.0.13");
  printer.IsLocal = printer.IsContact = true;  // local counts only while alive
  models::Peer old = MeshPeer("old", "", "old.acme.kv", "100.64.0.14");
  in.peers = {nas, gw, cam, printer, old};
  return in;
}

// The rows between the this-node line and the empty line after the peers.
std::string PeerRegion(const std::string& screen) {
  const size_t start = screen.find('\n', screen.find("This Computer")) + 1;
  const size_t last_row_end = screen.find("\n\n", start - 1);
  return screen.substr(start, last_row_end + 2 - start);
}

// What stands between the state line and the this-node line.
std::string WarningRegion(const std::string& screen) {
  const size_t start = screen.find("\n\n", screen.find("Internet: ")) + 2;
  return screen.substr(start, screen.find("This Computer") - start);
}

TEST(StatusScreen, MatchesGoldenText) {
  EXPECT_EQ(RenderStatus(Sample(), ""), Golden("status_full.txt"));

  ScreenInput down = Sample();
  down.agent_reachable = false;
  down.app_state.reset();
  EXPECT_EQ(RenderStatus(down, ""), Golden("status_agent_down.txt")) << "no peers, no relays, no empty line";

  ScreenInput no_account = Sample();
  no_account.config.Authenticated = false;
  EXPECT_EQ(RenderStatus(no_account, ""), Golden("status_no_account.txt"));
}

TEST(StatusScreen, OnlyTheFirstApplicableWarning) {
  const std::string account_hint =
      "*** No account information provided\n    usage: /opt/kv/bin/kalvesta login [username]\n\n";
  struct Case {
    const char* what;
    std::function<void(ScreenInput&)> change;
    std::string warning;
  } cases[] = {
      {"all well", [](ScreenInput&) {}, ""},
      {"service unknown beats no account and no internet",
       [](ScreenInput& in) {
         in.app_state->Service = "Unknown";
         in.config.Authenticated = false;
         in.internet_up = false;
       },
       "*** The Kalvesta service is not installed\n\n"},
      {"agent silent beats no account",
       [](ScreenInput& in) {
         in.agent_reachable = false;
         in.app_state.reset();
         in.config.Authenticated = false;
       },
       "*** Kalvesta Agent is not running\n\n"},
      {"no account beats no internet",
       [](ScreenInput& in) {
         in.config.Authenticated = false;
         in.internet_up = false;
       },
       account_hint},
      {"internet lost", [](ScreenInput& in) { in.internet_up = false; }, "*** Internet connection lost\n\n"},
      {"a reply without a record has empty words, not Unknown",
       [](ScreenInput& in) { in.app_state.reset(); }, ""},
  };
  for (const Case& c : cases) {
    ScreenInput in = Sample();
    c.change(in);
    EXPECT_EQ(WarningRegion(RenderStatus(in, "")), c.warning) << c.what;
  }
}

TEST(StatusScreen, StateWordsAndTheScreensEnd) {
  ScreenInput offline = Sample();
  offline.internet_up = false;
  EXPECT_NE(RenderStatus(offline, "").find("    Internet: Offline      \n\n"), std::string::npos);

  // Without a running tunnel the screen ends at the this-node line.
  ScreenInput stopped = Sample();
  stopped.app_state->Tunnel = "Stopping";
  const std::string screen = RenderStatus(stopped, "");
  EXPECT_NE(screen.find("     Tunnels: Stopped      "), std::string::npos);
  EXPECT_TRUE(screen.ends_with("This Computer" + std::string(19, ' ') + std::string(27, ' ') + "laptop.acme.kv" +
                               std::string(6, ' ') + "-\n"))
      << screen;

  ScreenInput no_servers = Sample();
  no_servers.config.Wireguard.Servers.clear();
  EXPECT_NE(RenderStatus(no_servers, "").find("laptop.acme.kv    off\n"), std::string::npos);
}

TEST(StatusScreen, LastSyncStandsUnderTheStatusWords) {
  const struct {
    const char* what;
    std::optional<LastSync> sync;
    std::string line;
  } cases[] = {
      {"the agent did not say", std::nullopt, ""},
      {"none yet", LastSync{}, "   Last sync: none yet\n"},
      {"ok", LastSync{Time::FromUnix(kNow.unix_sec - 20, 0, 0), true, ""}, "   Last sync: 20s ago, ok\n"},
      {"failed", LastSync{Time::FromUnix(kNow.unix_sec - 125, 0, 0), false, "server x returned status code 404"},
       "   Last sync: 2:05 ago, failed: server x returned status code 404\n"},
  };
  for (const auto& c : cases) {
    ScreenInput in = Sample();
    in.last_sync = c.sync;
    const std::string screen = RenderStatus(in, "");
    EXPECT_NE(screen.find("Internet: Online       \n" + c.line + "\nThis Computer"), std::string::npos)
        << c.what << ":\n" << screen;
  }
}

TEST(StatusScreen, SearchIsACaseSensitiveSubstringOfFourFields) {
  const struct {
    const char* search;
    std::vector<std::string> shown;  // PrivateDNS of the rows
  } cases[] = {
      {"", {"nas.acme.kv", "gw.acme.kv", "cam.acme.kv", "printer.acme.kv", "old.acme.kv"}},
      {"100.64.0.13", {"printer.acme.kv"}},  // SecureIP
      {"nas.acme", {"nas.acme.kv"}},         // PrivateDNS
      {"Printer", {"printer.acme.kv"}},      // Name
      {"Gateway", {"gw.acme.kv"}},           // Description
      {"north east", {"cam.acme.kv"}},
      {"NAS", {}},
      {"gateway", {}},
  };
  const ScreenInput in = Sample();
  for (const auto& c : cases) {
    const std::string rows = PeerRegion(RenderStatus(in, c.search));
    std::vector<std::string> shown;
    for (const models::Peer& p : in.peers)
      if (rows.find(" " + p.PrivateDNS + " ") != std::string::npos) shown.push_back(p.PrivateDNS);
    EXPECT_EQ(shown, c.shown) << "search \"" << c.search << "\"";
  }
  // Nothing found still closes the list and shows the relays.
  const std::string none = RenderStatus(in, "no-such-peer");
  EXPECT_EQ(PeerRegion(none), "\n");
  const std::string full = RenderStatus(in, "");
  EXPECT_TRUE(none.ends_with(full.substr(full.find("\nRelay destinations via"))));
}

TEST(StatusScreen, RelayBlockWordsAndAbsence) {
  ScreenInput inactive = Sample();
  for (auto& r : inactive.config.Wireguard.Relays) r.Active = false;
  const std::string screen = RenderStatus(inactive, "");
  // 22 characters filled to 32, then the node right-aligned in 41.
  const std::string gw_line = "Relay destinations via" + std::string(10 + 31, ' ') + "gw.acme.kv    off\n";
  EXPECT_NE(screen.find(gw_line + "  10.1.0.0/24, 10.2.0.0/16\n"), std::string::npos) << screen;
  EXPECT_NE(screen.find("edge.acme.kv    off\n  192.168.50.0/24\n"), std::string::npos) << screen;

  ScreenInput none = Sample();
  none.config.Wireguard.Relays.clear();
  const std::string no_relays = RenderStatus(none, "");
  EXPECT_TRUE(no_relays.ends_with("old.acme.kv      -\n\n")) << no_relays;
  EXPECT_EQ(no_relays.find("Relay"), std::string::npos);
}

TEST(AboutScreen, MatchesGoldenText) {
  ScreenInput three = Sample();
  three.config.Wireguard.Relays.resize(3);
  three.last_contact = Time::FromUnix(kNow.unix_sec - 125, 0, 0);
  EXPECT_EQ(RenderAbout(three), Golden("about_relays.txt"));

  // No relays, no servers, no token, no agent record, no internet.
  ScreenInput bare = Sample();
  bare.config.Wireguard.Relays.clear();
  bare.config.Wireguard.Servers.clear();
  bare.config.AuthToken.clear();
  bare.config.AutoStart = false;
  bare.config.Wireguard.RelayHost = false;
  bare.app_state.reset();
  bare.internet_up = false;
  bare.last_contact = Time::FromUnix(kNow.unix_sec - 5, 0, 0);  // ignored without servers
  EXPECT_EQ(RenderAbout(bare), Golden("about_none.txt"));
}

// A new node without a configuration and without an agent: the screens say
// why in place of the settings (an empty record would show an empty key and
// "AutoStart: Disabled", which no configuration says).
TEST(Screens, WithoutAConfigurationTheyNameTheReason) {
  ScreenInput none;
  none.build = {"Client", "1.2.2", "240813.0819"};
  none.now = kNow;
  none.unconfigured = "not configured yet";
  EXPECT_EQ(RenderAbout(none),
            "Kalvesta Network Control v1.2.2\n"
            "  Configuration: not configured yet\n"
            "      Node Type: Client\n"
            "         Tunnel: unknown (the agent is not running)\n"
            "       Internet: Offline\n"
            "        Version: 1.2.2\n"
            "          Build: 240813.0819\n");
  const std::string status = RenderStatus(none, "");
  EXPECT_TRUE(status.ends_with("\nThis Computer                                          not configured yet      -\n"))
      << status;
}

TEST(AboutScreen, UserNeedsAuthenticationTokenAndName) {
  const struct {
    bool authenticated;
    const char* token;
    const char* user;
    bool withheld;  // the agent's copy, which never carries the token
    const char* shown;
  } cases[] = {
      {true, "tok", "ana", false, "ana"},
      {true, "", "ana", false, "not authenticated"},
      {true, "", "ana", true, "ana"},
      {true, "tok", "", false, "not authenticated"},
      {true, "", "", true, "not authenticated"},
      {false, "tok", "ana", false, "not authenticated"},
      {false, "", "ana", true, "not authenticated"},
  };
  for (const auto& c : cases) {
    ScreenInput in = Sample();
    in.config.Authenticated = c.authenticated;
    in.config.AuthToken = c.token;
    in.config.Username = c.user;
    in.token_withheld = c.withheld;
    EXPECT_NE(RenderAbout(in).find(std::string("       Username: ") + c.shown + "\n"), std::string::npos) << c.shown;
  }
  // The status screen's account text does not ask for the token.
  ScreenInput tokenless = Sample();
  tokenless.config.AuthToken.clear();
  EXPECT_NE(RenderStatus(tokenless, "").find("Account: ana@acme.test\n"), std::string::npos);
}

TEST(UsageScreen, SummaryAndFirstMessageOnly) {
  const std::string plain = UsageText({});
  EXPECT_EQ(plain + "\n", Golden("usage.txt"));
  EXPECT_EQ(plain.find("***"), std::string::npos);
  const std::string summary = plain.substr(plain.find('\n') + 1);
  EXPECT_EQ(UsageText({"invalid command frob", "second message"}),
            "Kalvesta Network Status\n\n*** invalid command frob\n\n" + summary);
}

// Every command word of the README's command table, with its sub-word when
// it has one ("relay list", "status --json"), stands on one line of the
// summary.
TEST(UsageScreen, ListsEveryCommandOfTheReadme) {
  const std::string readme = kv::testing::ReadText(std::string(KV_SOURCE_DIR) + "/README.md");
  const std::string table = readme.substr(readme.find("\n## Commands\n"));
  const std::regex code("`([^`]*)`"), word("--?[a-z0-9]+|[a-z0-9]+");
  std::vector<std::vector<std::string>> wanted;
  std::istringstream lines(table.substr(0, table.find("\n## ", 1)));
  for (std::string row; std::getline(lines, row);) {
    if (!row.starts_with("| `kalvesta")) continue;
    const std::string cell = row.substr(2, row.find(" | ") - 2);
    std::vector<std::string> current;
    for (std::sregex_iterator it(cell.begin(), cell.end(), code), end; it != end; ++it) {
      std::string text = (*it)[1];
      const bool continues = !text.starts_with("kalvesta");
      std::vector<std::string> words;
      for (std::sregex_iterator w(text.begin(), text.end(), word), none; w != none; ++w)
        if (w->str() != "kalvesta") words.push_back(w->str());
      if (words.empty()) continue;
      // "`relay list`, `status`": the second names "relay status".
      if (continues && !current.empty()) {
        current.back() = words.front();
      } else {
        current = words;
      }
      wanted.push_back(current);
    }
  }
  ASSERT_GT(wanted.size(), 25u);
  std::istringstream usage(UsageText({}));
  std::vector<std::set<std::string>> usage_lines;
  for (std::string line; std::getline(usage, line);) {
    std::set<std::string> words;
    for (std::sregex_iterator w(line.begin(), line.end(), word), none; w != none; ++w) words.insert(w->str());
    usage_lines.push_back(words);
  }
  for (const std::vector<std::string>& words : wanted) {
    const bool listed = std::ranges::any_of(usage_lines, [&](const std::set<std::string>& line) {
      return std::ranges::all_of(words, [&](const std::string& w) { return line.contains(w); });
    });
    EXPECT_TRUE(listed) << fmt::format("{}", fmt::join(words, " "));
  }
}

TEST(UsageScreenDeathTest, WritesToStandardErrorAndExitsWithTwo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(Usage({"bad word", "other"}), ::testing::ExitedWithCode(2),
              "Kalvesta Network Status\n\n\\*\\*\\* bad word\n\nusage: kalvesta <commands>");
  EXPECT_EXIT(Usage({}), ::testing::ExitedWithCode(2), "\\* Requires elevated privileges\n\n$");
}

TEST(StatusJSON, CarriesTheScreensFactsWithoutSecrets) {
  ScreenInput in = Sample();
  models::WgPeer nas_stats;
  nas_stats.LastHandshakeTime = Time::FromUnix(kNow.unix_sec - 20, 0, 0);
  nas_stats.ReceiveBytes = 123456;
  nas_stats.TransmitBytes = 654321;
  in.wg_peers["KEY-nas"] = nas_stats;
  in.peers[1].LastHandshake = Time::FromUnix(kNow.unix_sec - 90, 500'000'000, 0);  // gw, no device figures

  const std::string text = RenderStatusJSON(in);
  ASSERT_TRUE(text.ends_with("}\n"));
  EXPECT_TRUE(text.starts_with("{\n  \"account\": \"ana@acme.test\",\n")) << "two-blank indent, fixed order";
  for (const char* secret : {"SECRET-PRIVATE-KEY", "tok-9f8e7d6c", "Pq8mXw1L", "KEY-"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;

  const auto j = nlohmann::json::parse(text);
  EXPECT_EQ(j["agent"], "Running");
  EXPECT_EQ(j["tunnel"], "Running");
  EXPECT_EQ(j["internet"], "Online");
  EXPECT_TRUE(j["warning"].is_null());
  EXPECT_EQ(j["node"], nlohmann::json({{"name", "laptop.acme.kv"}, {"address", "100.64.0.7"}, {"state", "on"}}));

  ASSERT_EQ(j["peers"].size(), 5u);
  std::vector<std::string> markers;
  for (const auto& p : j["peers"]) markers.push_back(p["marker"]);
  EXPECT_EQ(markers, (std::vector<std::string>{"local", "relay", "ok", "r ok", "-"}));
  EXPECT_EQ(j["peers"][0], nlohmann::json({{"name", "nas"},
                                           {"dns", "nas.acme.kv"},
                                           {"address", "100.64.0.10"},
                                           {"marker", "local"},
                                           {"last_handshake", "2024-08-13T06:19:40Z"},
                                           {"rx_bytes", 123456},
                                           {"tx_bytes", 654321}}));
  EXPECT_EQ(j["peers"][1]["last_handshake"], "2024-08-13T06:18:30.5Z");
  EXPECT_EQ(j["peers"][1]["rx_bytes"], 0);
  EXPECT_EQ(j["peers"][2]["name"], "Camera over the north east door (gate 2)") << "the whole name, not cut";
  EXPECT_TRUE(j["peers"][4]["last_handshake"].is_null());

  EXPECT_EQ(j["relays"], nlohmann::json::parse(R"([
    {"node": "gw.acme.kv", "destinations": ["10.1.0.0/24", "10.2.0.0/16"], "state": "on"},
    {"node": "edge.acme.kv", "destinations": ["192.168.50.0/24"], "state": "on"}])"));

  // The search selects peers as on the screen.
  const auto found = nlohmann::json::parse(RenderStatusJSON(in, "Gateway"));
  ASSERT_EQ(found["peers"].size(), 1u);
  EXPECT_EQ(found["peers"][0]["dns"], "gw.acme.kv");

  // The agent silent: the screen's facts, no peers.
  ScreenInput down = Sample();
  down.agent_reachable = false;
  down.app_state.reset();
  const auto d = nlohmann::json::parse(RenderStatusJSON(down));
  EXPECT_EQ(d["agent"], "Stopped");
  EXPECT_EQ(d["warning"], "Kalvesta Agent is not running");
  EXPECT_EQ(d["node"]["state"], "-");
  EXPECT_TRUE(d["peers"].is_array() && d["peers"].empty());
  EXPECT_EQ(d["relays"].size(), 2u);
}

TEST(StatusJSON, LastSyncTimeOutcomeAndError) {
  const struct {
    const char* what;
    std::optional<LastSync> sync;
    const char* json;
  } cases[] = {
      {"the agent did not say", std::nullopt, R"({"time": null, "ok": false, "error": null})"},
      {"none yet", LastSync{}, R"({"time": null, "ok": false, "error": null})"},
      {"ok", LastSync{Time::FromUnix(kNow.unix_sec - 20, 0, 0), true, ""},
       R"({"time": "2024-08-13T06:19:40Z", "ok": true, "error": null})"},
      {"failed", LastSync{Time::FromUnix(kNow.unix_sec - 20, 0, 0), false, "server x returned status code 404"},
       R"({"time": "2024-08-13T06:19:40Z", "ok": false, "error": "server x returned status code 404"})"},
  };
  for (const auto& c : cases) {
    ScreenInput in = Sample();
    in.last_sync = c.sync;
    const auto j = nlohmann::json::parse(RenderStatusJSON(in));
    EXPECT_EQ(j["last_sync"], nlohmann::json::parse(c.json)) << c.what;
  }
}

}  // namespace
}  // namespace kv::screens
